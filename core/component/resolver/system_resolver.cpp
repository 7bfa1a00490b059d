#include "component/resolver/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace lunvo::component::resolver {

namespace {

// The kind of a getaddrinfo failure as Asio's resolver reports it, so callers compare with
// asio::error::host_not_found and its kin.
error_code lookupCode(int rc, int sysErr) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_SYSTEM:
      return ErrnoCode(sysErr);
    default:
      return error_code(rc, asio::error::get_addrinfo_category());
  }
}

Result<IpList> getaddrinfoLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const int sysErr = errno;
    const char* why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Fail(Error::FromCode(fmt::format("lookup {}: {}", host, why), lookupCode(rc, sysErr)));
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
  if (out.empty()) return Fail(Error::FromCode(fmt::format("lookup {}: no such host", host), asio::error::host_not_found));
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
    // getaddrinfo cannot be interrupted: when ctx ends or the caller is cancelled the caller
    // resumes at once and the lookup finishes unobserved on the look-up pool of the caller's
    // runtime, so the function owns its own copy of the host. Named before the co_await (see
    // the coroutine rules in asio_workarounds.h).
    auto fn = [h = host, family] { return getaddrinfoLookup(h, family); };
    auto op = RunLookup(std::move(fn));
    co_return co_await WithContext(ctx, std::move(op));
  }
};

}  // namespace

ResolverPtr NewGetaddrinfoResolver() { return std::make_shared<GetaddrinfoResolver>(); }

}  // namespace lunvo::component::resolver
