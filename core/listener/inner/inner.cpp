/*
 * Holds the current dispatcher in an atomic pointer and opens in-memory connections into a
 * dispatcher the caller passes in. The metadata is filled in first, then a pipe is made, one end
 * posted to the dispatcher and the other returned at once.
 */
#include "listener/inner/inner.h"

#include "common/base/atomic_shared_ptr.h"
#include "common/net/deadline/pipe.h"

namespace lunvo::listener::inner {

namespace {

AtomicSharedPtr<constant::Tunnel>& current() {
  static AtomicSharedPtr<constant::Tunnel> t;
  return t;
}

}  // namespace

void SetTunnel(std::shared_ptr<constant::Tunnel> tunnel) { current().store(std::move(tunnel)); }
std::shared_ptr<constant::Tunnel> GetTunnel() { return current().load(); }

Result<NetConnPtr> HandleTcp(const std::shared_ptr<constant::Tunnel>& tunnel, std::string_view address,
                             std::string_view proxy) {
  if (!tunnel) return Fail("tunnel uninitialized");
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->NetWork = constant::NetWork::TCP;
  metadata->Type = constant::Type::Inner;
  metadata->DNSMode = constant::DNSMode::Normal;
  metadata->Process = "orvane";
  if (!proxy.empty()) metadata->SpecialProxy = std::string(proxy);
  // Parsed before the pipe exists, so a bad address returns here and the dispatcher never hears of
  // it.
  if (auto r = metadata->SetRemoteAddress(address); !r) return Fail(r.error());
  auto ex = DefaultRuntime().executor();
  auto [mine, theirs] = common::net::deadline::Pipe(ex);
  // The dispatcher takes its end on a task of its own, so a slow hand-over never holds the caller.
  asio::post(ex, [tunnel, end = NetConnPtr(std::move(theirs)), metadata]() mutable {
    // The task's own shared_ptr keeps the dispatcher alive until this runs, even if SetTunnel has
    // replaced it meanwhile.
    tunnel->HandleTCPConn(std::move(end), metadata);
  });
  return NetConnPtr(std::move(mine));
}

}  // namespace lunvo::listener::inner
