#pragma once
// Links that come from the service (banners, notices, the welfare entry) open only as http
// or https, and only after the user has confirmed the host; anything else is ignored and
// logged, so a service record can never start another scheme's handler.
#include <optional>
#include <string>

#include <QUrl>

namespace lunvo::app::home {

struct ServiceLink {
  QUrl url;
  QString host;  // what the confirmation names
};

// None (and a log line naming where it came from) for anything but an http or https link
// with a host.
std::optional<ServiceLink> serviceLink(const QString& text, const std::string& source);

}  // namespace lunvo::app::home
