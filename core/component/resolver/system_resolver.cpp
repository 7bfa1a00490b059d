#include "component/resolver/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace lunvo::component::resolver {

namespace {

Result<IpList> getaddrinfoLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Failf("lookup {}: {}", host, why);
  }
  IpList out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    IpAddr ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IpAddr::FromSlice({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IpAddr::FromSlice({reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16});
    }
    if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Failf("lookup {}: no such host", host);
  return out;
}

class GetaddrinfoResolver final : public Resolver {
public:
  void ClearCache() override {}
  Task<Result<MsgPtr>> ExchangeContext(Context, MsgPtr) override {
    co_return Fail("no support");
  }
  bool Invalid() const override { return true; }
  Task<Result<IpList>> LookupIP(Context ctx, std::string host) override {
    return lookup(std::move(ctx), std::move(host), AF_UNSPEC);
  }
  Task<Result<IpList>> LookupIPv4(Context ctx, std::string host) override {
    return lookup(std::move(ctx), std::move(host), AF_INET);
  }
  Task<Result<IpList>> LookupIPv6(Context ctx, std::string host) override {
    return lookup(std::move(ctx), std::move(host), AF_INET6);
  }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override {
    co_return Fail("no support");
  }

private:
  static Task<Result<IpList>> lookup(Context ctx, std::string host, int family) {
    if (auto e = ctx.Err()) co_return Fail(e);
    // getaddrinfo cannot be interrupted: a cancelled caller still waits for it to return.
    // The function handed to the blocking pool captures only a pointer (host outlives the
    // wait): g++ 12 copies by-value coroutine arguments bitwise in some cases, which breaks a
    // captured std::string.
    const std::string* h = &host;
    co_return co_await RunBlocking(DefaultRuntime().blocking(),
                                   [h, family] { return getaddrinfoLookup(*h, family); });
  }
};

}  // namespace

ResolverPtr NewGetaddrinfoResolver() { return std::make_shared<GetaddrinfoResolver>(); }

}  // namespace lunvo::component::resolver
