/*
 * Turns a service's text into a link fit for the confirmation, or logs the source and returns
 * nothing.
 */
#include "home/service_link.h"

#include "platform/log.h"

namespace lunvo::app::home {

std::optional<ServiceLink> serviceLink(const QString& text, const std::string& source) {
  // Trimmed first because strict parsing does not forgive stray characters; the strict mode also
  // keeps QUrl from repairing malformed text.
  QUrl url(text.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    commonPrint().error("ignored a " + source + " link that is not http or https");
    return std::nullopt;
  }
  return ServiceLink{url, url.host()};
}

}  // namespace lunvo::app::home
