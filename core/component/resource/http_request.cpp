/*
 * Runs one HTTP request to its end for each call, with a client of its own, and follows redirects
 * itself. HttpRequest folds the options into a TLS configuration and a dial callback. The callback
 * leads to dialDownload, which tries the installed inner dial and goes direct only when there is
 * none or it refuses with RefusedTag. With system trust, dialSystemResolved comes first and hands
 * dialDownload IP addresses. The inner dial and the User-Agent are process-wide; both are copied
 * out under one mutex, so no lock is held while a request waits.
 */
#include "component/resource/http_request.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/base/atomic_shared_ptr.h"
#include "common/base/base64.h"
#include "common/net/deadline/pipe.h"
#include "component/ca/pool.h"
#include "component/dialer/dialer.h"

namespace lunvo::component::resource {

namespace {

std::mutex gMu;
InnerDialFunc gInner;  // guarded by gMu
std::string gUA;       // guarded by gMu

InnerDialFunc innerDialer() {
  std::lock_guard lk(gMu);
  return gInner;
}

// The scheme counts too, so a redirect from http to https on the same name is a change of host.
bool sameHost(const http::URL& a, const http::URL& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && http::DefaultPort(a) == http::DefaultPort(b);
}

Task<Result<NetConnPtr>> dialDownload(Context ctx, std::string address, std::string specialProxy) {
  // The copy must live until the co_await below is done: the coroutine from NewTunnelInnerDialer
  // reads its captures through this function object, and SetInnerDialer may replace the global one
  // meanwhile.
  InnerDialFunc inner = innerDialer();
  if (inner) {
    auto c = co_await inner(ctx, address, specialProxy);
    // Other errors go back to the caller, so a connection that failed inside the dispatcher is not
    // retried around it.
    if (c || !c.error().FindTag(RefusedTag())) co_return c;
  }
  co_return co_await dialer::DialContext(ctx, "tcp", address);
}

// The addresses the operating system's resolver gives for host (an IP literal stands for
// itself).
Result<std::vector<IpAddr>> systemLookup(const std::string& host) {
  if (auto ip = IpAddr::Parse(host)) return std::vector<IpAddr>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // On failure there is no result list, so nothing is freed here.
  if (rc != 0) return Failf("lookup {}: {}", host, ::gai_strerror(rc));
  std::vector<IpAddr> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    IpAddr ip;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      // Both the socket address and the array are in network byte order, so the bytes are copied
      // as they stand.
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = IpAddr::V4(b);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = IpAddr::V6(b);
    }
    // Keeps the resolver's order, which is the order of the dials, and lists a repeated address
    // once.
    if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Failf("lookup {}: no address", host);
  return out;
}

// Dials address after resolving its host with the operating system's resolver: the dispatcher
// (or the direct dial) gets an IP, so the engine's hosts table never rewrites it.
Task<Result<NetConnPtr>> dialSystemResolved(Context ctx, std::string address, std::string specialProxy) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  std::string host = hp->host;
  // getaddrinfo blocks, so it goes through RunLookup instead of running in this coroutine; the
  // lambda carries its own copy of host.
  auto lookup = [host] { return systemLookup(host); };
  auto ips = co_await RunLookup(std::move(lookup));
  if (!ips) co_return Fail(ips.error());
  // Only a starting value: systemLookup reports an empty list as an error, so the loop runs at
  // least once.
  Result<NetConnPtr> last = Fail("no address");
  for (const auto& ip : *ips) {
    std::string target = JoinHostPort(ip.String(), hp->port);
    // Addresses are tried one after another. With two of them, a failed first dial is forgotten if
    // the second connects; if both fail, the caller gets the second error. specialProxy is copied,
    // not moved, as the next round needs it.
    last = co_await dialDownload(ctx, std::move(target), specialProxy);
    if (last) break;
  }
  co_return last;
}

}  // namespace

// A null pool leaves system trust off, since HttpRequest tests the pointer.
RequestOption WithSystemTrust(tls::CertPoolPtr roots) {
  return [roots](RequestOptions& o) { o.systemTrust = roots; };
}

// The extra certificates are added to the system's roots. A file that cannot be used fails the
// call, so the caller never gets a pool that lacks them without notice.
Result<tls::CertPoolPtr> SystemTrustPool(const std::string& extraPemFile) {
  std::vector<std::string> ders = ca::SystemRoots();
  if (!extraPemFile.empty()) {
    std::ifstream in(extraPemFile, std::ios::binary);
    if (!in) return Failf("read {}: cannot open", extraPemFile);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto extra = tls::ParseCertificatesPEM(pem);
    if (extra.empty()) return Failf("{} holds no certificate", extraPemFile);
    ders.insert(ders.end(), extra.begin(), extra.end());
  }
  return tls::CertPoolPtr(std::make_shared<const tls::CertPool>(std::move(ders)));
}

RequestOption WithSpecialProxy(std::string name) {
  return [name](RequestOptions& o) { o.specialProxy = name; };
}
RequestOption WithMaxBodySize(size_t bytes) {
  return [bytes](RequestOptions& o) { o.maxBodySize = bytes; };
}

InnerDialFunc NewTunnelInnerDialer(std::shared_ptr<constant::Tunnel> tunnel, std::function<bool()> admits) {
  return [tunnel, admits](Context, std::string address, std::string specialProxy) -> Task<Result<NetConnPtr>> {
    // admits is asked at every dial, so the answer may change after installation; an empty
    // function counts as yes.
    if (!tunnel || (admits && !admits())) co_return Fail(Error::Tagged("tunnel uninitialized", RefusedTag()));
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::TCP;
    md->Type = constant::Type::Inner;
    // An address the metadata cannot take is tagged as refused as well, so dialDownload still
    // tries it directly.
    if (auto r = md->SetRemoteAddress(address); !r) {
      co_return Fail(Error::Tagged("address not taken: " + r.error().message(), RefusedTag()));
    }
    md->SpecialProxy = specialProxy;
    auto ex = co_await asio::this_coro::executor;
    auto [local, remote] = common::net::deadline::Pipe(ex);
    // The dial succeeds once this call returns, whatever becomes of the other end. A later failure
    // therefore shows on the stream and no longer leads to a direct dial.
    tunnel->HandleTCPConn(std::move(remote), md);
    co_return NetConnPtr(std::move(local));
  };
}

// An empty function removes the dial, and later connections go direct.
void SetInnerDialer(InnerDialFunc dial) {
  std::lock_guard lk(gMu);
  gInner = std::move(dial);
}

// The address of the static is the tag, one for the whole process; its value does not matter.
const void* RefusedTag() {
  static const char tag = 0;
  return &tag;
}

void SetUA(std::string ua) {
  std::lock_guard lk(gMu);
  gUA = std::move(ua);
}

std::string UA() {
  std::lock_guard lk(gMu);
  return gUA;
}

// A character is upper-cased at the start and after each '-', all others are lower-cased. A digit
// uses up its turn: "x-3d-ID" gives "X-3d-Id". The casts matter because toupper and tolower are
// undefined for negative char values.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper((unsigned char)c)) : char(std::tolower((unsigned char)c));
    upper = c == '-';
  }
  return out;
}

Task<Result<http::Response>> HttpRequest(Context ctx, std::string url, std::string method,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         std::optional<std::string> body, std::vector<RequestOption> options) {
  RequestOptions opt;
  // Applied in order, so a later option overwrites an earlier one for the same field.
  for (auto& f : options) f(opt);
  // The redirect rules below compare with "POST", so the method needs one spelling.
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  auto parsed = http::ParseURL(url);
  if (!parsed) co_return Fail(parsed.error());
  if (opt.systemTrust && parsed->Scheme != "https") co_return Failf("refusing {}: only https is allowed", parsed->Scheme);

  http::Request req;
  req.Method = method;
  req.Url = *parsed;
  if (body) req.Body = *body;
  bool haveUA = false;
  for (auto& [k, v] : headers) {
    std::string key = CanonicalHeaderKey(k);
    if (key == "User-Agent") haveUA = true;
    req.Headers.emplace_back(std::move(key), v);
  }
  // Headers that never follow a redirect to another host.
  const size_t callerHeaders = req.Headers.size();
  // What is appended from here on lies behind the caller's headers. With two caller headers, no
  // User-Agent among them and user information in the URL, callerHeaders is 2, User-Agent has
  // index 2 and Authorization index 3.
  if (!haveUA) req.Headers.emplace_back("User-Agent", UA());
  if (parsed->HasUser) {
    req.Headers.emplace_back("Authorization", "Basic " + EncodeBase64(parsed->User + ":" + parsed->Password));
  }

  Result<tls::Config> tlsCfg = tls::Config{};
  if (opt.systemTrust) {
    // Nothing of the profile: no custom roots, pin or client certificate; only the clock.
    ca::Option plain;
    tlsCfg = ca::GetTLSConfig(plain);
    if (tlsCfg) {
      // The engine pool's hook would answer before RootCAs: drop it, or the profile's custom
      // certificates would be trusted again.
      tlsCfg->GetRootCAs = nullptr;
      tlsCfg->RootCAs = opt.systemTrust;
    }
  } else {
    tlsCfg = ca::GetTLSConfig(opt.caOption);
  }
  if (!tlsCfg) co_return Fail(tlsCfg.error());

  http::ClientOptions copts;
  copts.TLS = *tlsCfg;
  copts.Timeout = Duration::zero();  // the caller's context bounds the request
  copts.TLSHandshakeTimeout = std::chrono::seconds(10);
  copts.IdleConnTimeout = std::chrono::seconds(30);
  copts.MaxIdleConns = 100;
  copts.FollowRedirects = false;  // followed here, where the headers can be screened per hop
  if (opt.maxBodySize > 0) copts.MaxBodySize = opt.maxBodySize;
  std::string special = opt.specialProxy;
  if (opt.systemTrust) {
    // The arguments are passed by value, so the dial's coroutine owns them and does not depend on
    // this lambda.
    copts.Dial = [special](Context c, std::string, std::string address) {
      return dialSystemResolved(c, address, special);
    };
  } else {
    copts.Dial = [special](Context c, std::string, std::string address) { return dialDownload(c, address, special); };
  }
  http::Client client(std::move(copts));

  const http::URL origin = req.Url;
  Result<http::Response> r = Fail("http: no request sent");
  // hop counts the redirects already followed. The request at hop 10 is the eleventh and last; if
  // its answer redirects again, the call fails.
  for (int hop = 0;; ++hop) {
    r = co_await client.Do(ctx, req);
    if (!r) break;
    const int sc = r->StatusCode;
    // 304 is not in this list, so it reaches the caller as a response; conditional downloads need
    // that.
    if (sc != 301 && sc != 302 && sc != 303 && sc != 307 && sc != 308) break;
    std::string loc = r->Get("Location");
    if (loc.empty()) break;
    if (hop == 10) {
      r = Fail("stopped after 10 redirects");
      break;
    }
    http::URL next = req.Url;
    // "/new?a=1" keeps scheme, host and port and sets the path "/new" and the query "a=1"; "/new"
    // alone clears the old query.
    if (loc.front() == '/') {
      next.Path = loc.substr(0, loc.find('?'));
      next.RawQuery = loc.find('?') == std::string::npos ? "" : loc.substr(loc.find('?') + 1);
    } else {
      auto p = http::ParseURL(loc);
      if (!p) {
        r = Fail(p.error());
        break;
      }
      next = std::move(*p);
    }
    if (opt.systemTrust && next.Scheme != "https") {
      r = Failf("refusing a redirect to {}: only https is allowed", next.Scheme);
      break;
    }
    if (!sameHost(origin, next)) {
      http::Header kept;
      for (size_t i = callerHeaders; i < req.Headers.size(); ++i) {
        if (req.Headers[i].first != "Authorization") kept.push_back(req.Headers[i]);
      }
      // The caller's User-Agent is not private; keep the request identifiable.
      for (size_t i = 0; i < callerHeaders; ++i) {
        if (req.Headers[i].first == "User-Agent") kept.push_back(req.Headers[i]);
      }
      req.Headers = std::move(kept);
    }
    req.Url = std::move(next);
    // A 303 goes on as GET without a body, and so does a POST after 301 or 302. After 307 or 308
    // the method and body are sent again, as is a PUT after 302.
    if (sc == 303 || ((sc == 301 || sc == 302) && req.Method == "POST")) {
      req.Method = "GET";
      req.Body.clear();
    }
  }
  // The loop leaves by break even on errors, so the client's idle connections are closed on each
  // of those ways out.
  client.CloseIdleConnections();
  co_return r;
}

}  // namespace lunvo::component::resource
