#pragma once
// The engine's one HTTP request function for downloads (provider subscriptions, geodata,
// updates). Its connections are engine-internal traffic: once the control plane has handed the
// dispatcher over (SetInnerDialer), each connection enters the dispatcher as an Inner
// connection, so rules and proxies apply to downloads; before that, or when the dispatcher
// refuses at once, the connection is dialled directly.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "common/base/async.h"
#include "component/ca/config.h"
#include "component/http/client.h"
#include "constant/tunnel.h"

namespace lunvo::component::resource {

struct RequestOptions {
  std::string specialProxy;  // a proxy name; empty: the rules decide
  ca::Option caOption;
  // Largest body accepted; a longer one fails the request. 0: the client's default.
  size_t maxBodySize = 0;
  // Set: the request goes over https only (redirects too), trusts these roots alone, and
  // resolves names with the operating system's resolver, so neither the profile's custom
  // certificates nor its hosts table or DNS servers decide where it lands.
  tls::CertPoolPtr systemTrust;
};
using RequestOption = std::function<void(RequestOptions&)>;
RequestOption WithSpecialProxy(std::string name);
RequestOption WithMaxBodySize(size_t bytes);
RequestOption WithSystemTrust(tls::CertPoolPtr roots);
// The operating system's trusted roots (ca::SystemRoots) with the certificates of an extra PEM
// file (empty: none; a file without certificates is an error), for WithSystemTrust.
Result<tls::CertPoolPtr> SystemTrustPool(const std::string& extraPemFile = "");

// Opens an engine-internal stream to address ("host:port") through the dispatcher. An error
// tagged with RefusedTag() means the dispatcher refused at once and the caller dials directly.
using InnerDialFunc =
    std::function<Task<Result<NetConnPtr>>(Context ctx, std::string address, std::string specialProxy)>;
void SetInnerDialer(InnerDialFunc dial);
const void* RefusedTag();

// The dial the control plane installs once the dispatcher is handed over: each connection is
// one end of an in-memory pipe whose other end enters the dispatcher with Metadata of inbound
// type Inner (destination and special proxy set). While admits() is false the dispatcher would
// refuse it at once, so the dial is refused and the request goes direct.
InnerDialFunc NewTunnelInnerDialer(std::shared_ptr<constant::Tunnel> tunnel, std::function<bool()> admits);

// The general setting "global-ua": the User-Agent of requests that bring none.
void SetUA(std::string ua);
std::string UA();

// Sends method to url with the headers (canonical names; every value kept) and the body. User
// information in the URL becomes basic authentication. Redirects are followed up to 10 times;
// a redirect to another host drops "Authorization" and the caller's own headers, so neither
// credentials nor private headers leak to a host the caller did not name.
Task<Result<http::Response>> HttpRequest(Context ctx, std::string url, std::string method,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         std::optional<std::string> body, std::vector<RequestOption> options = {});

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace lunvo::component::resource
