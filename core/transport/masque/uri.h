#pragma once
// The CONNECT-IP request target: a URI template (RFC 6570) that, in the service's variant,
// names no flow (no variable), so it is used as the URL it reads as.
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "component/http/url.h"

namespace lunvo::transport::masque {

// The service's own endpoint: the request URL and the TLS server name used when the options
// name none.
inline constexpr std::string_view kDefaultUri = "https://cloudflareaccess.com";
inline constexpr std::string_view kDefaultServerName = "consumer-masque.cloudflareclient.com";

// A template that parses: literal text and expressions in braces, each expression a known
// operator (or none) and one or more variable names ([A-Za-z0-9_.%] with an optional ":N" or
// "*"). Fails with "connect-ip: invalid URI template: %s" and the reason.
Result<void> CheckUriTemplate(std::string_view uriTemplate);
// The template has an expression.
bool UriTemplateHasVariable(std::string_view uriTemplate);

// The template checked, refused when it has a variable ("connect-ip: IP flow forwarding not
// supported"), then read as a URL ("connect-ip: failed to parse URI: %w").
Result<component::http::URL> TunnelUrl(std::string_view uriTemplate);

// The URL's host as written when it names a port or is empty, else the host and ":443" (an
// IPv6 literal in brackets).
std::string AuthorityFromURL(const component::http::URL& url);

}  // namespace lunvo::transport::masque
