#pragma once
// What a Hysteria2 server shows to everybody who does not authenticate: an ordinary HTTP/3 web
// server. Each handler answers one request stream of the server's HTTP/3 session (the same shape
// as h3::Session::Handler), so the server hands it every request that is not a valid "/auth".
//
// - FileServer: a static folder. Only a folder that passes the engine's safe-path rule may be
//   published (a profile cannot publish "/"), and no request leaves it: the request path is
//   percent-decoded and cleaned as an absolute path (".." stops at the folder's top), and files
//   are opened beneath the folder by the kernel, so a link that points out of it is refused.
// - ReverseProxy: another web site. Each request is rewritten to the target's scheme, host and
//   path prefix (paths joined, queries merged), keeps the client's Host, and travels over the
//   caller's dial function; an upstream failure is answered with 502.
// - NotFound: the answer when no masquerade is configured, a plain 404 page.
//
// Handlers never throw and never block an io thread (file reads go to the blocking pool).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "component/http/client.h"
#include "component/http/url.h"
#include "component/tls/config.h"
#include "constant/path.h"
#include "transport/quic/h3/session.h"

namespace lunvo::transport::hysteria2::masquerade {

using Handler = std::function<Task<void>(transport::quic::h3::StreamPtr)>;

// The body of NotFound's answer.
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";
Handler NotFound();

// Serves the folder root (relative: under the home directory of paths). Fails with the
// not-safe-path error (err.Is(constant::ErrNotSafePath())) when the folder, after its links are
// followed, is outside every safe root, and with the open error when it is no folder. GET and HEAD
// only (405 otherwise); a folder answers with its index.html (a request without the trailing
// slash is redirected to it first); folders are never listed.
Result<Handler> FileServer(const constant::path& paths, std::string_view root);

struct ProxyOptions {
  // Opens the upstream connections ("tcp", "host:port"); required.
  component::http::DialFunc Dial;
  // TLS settings towards an https target (the target's host as server name when empty).
  std::optional<component::tls::Config> TLS;
  // Bounds one upstream exchange, from the request's head to the response's end.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  // Request bodies past this get 413; response bodies past the client's bound get 502.
  size_t MaxRequestBody = 1 << 20;
  size_t MaxResponseBody = 16 << 20;
};
// Reverse-proxies to target (scheme "http" or "https"); fails for another scheme or a missing Dial.
Result<Handler> ReverseProxy(component::http::URL target, ProxyOptions options);

// "/a" + "/b" as a reverse proxy joins a target path and a request path: one slash between.
std::string JoinURLPath(std::string_view a, std::string_view b);

// The folder of a "file" URL: "file:///srv/www" and "file://localhost/srv/www" give "/srv/www"
// (percent-decoded). nullopt for a URL of another scheme or a broken escape.
std::optional<std::string> FileURLPath(std::string_view url);

}  // namespace lunvo::transport::hysteria2::masquerade
