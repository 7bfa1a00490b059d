/*
 * A node that can be made but not run. Operations that can report an error answer
 * ErrNodeUnavailable, except Close, which succeeds. The adapter calls Start first, keeps its error
 * as the final outcome and ends its dials there.
 */
#include "adapter/outbound/tailscale/node.h"

namespace lunvo::adapter::outbound::tailscale {
namespace {

class UnavailableNode final : public Node {
public:
  Task<Result<void>> Start() override { co_return Fail(ErrNodeUnavailable()); }
  Result<void> Close() override { return {}; }
  Task<Result<void>> EditPrefs(Context, MaskedPrefs) override { co_return Fail(ErrNodeUnavailable()); }
  Task<Result<NotificationWatchPtr>> WatchNotifications(Context, bool) override {
    co_return Fail(ErrNodeUnavailable());
  }
  Task<Result<Status>> GetStatus(Context) override { co_return Fail(ErrNodeUnavailable()); }
  Result<ExitNodeChoice> ResolveExitNode(const std::string&, const Status&) const override {
    return Fail(ErrNodeUnavailable());
  }
  Task<Result<bool>> Routes(Context, std::string, AddrPort) override { co_return Fail(ErrNodeUnavailable()); }
  Task<Result<std::vector<uint8_t>>> QueryDNS(Context, std::string, std::string) override {
    co_return Fail(ErrNodeUnavailable());
  }
  // This signature has no room for an error, so both addresses come back unset.
  std::pair<IpAddr, IpAddr> TailscaleIPs() const override { return {}; }
  Task<Result<NetConnPtr>> Dial(Context, std::string, std::string) override { co_return Fail(ErrNodeUnavailable()); }
  Task<Result<NetPacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return Fail(ErrNodeUnavailable());
  }
};

}  // namespace

const Error& ErrNodeUnavailable() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New("tailscale node is not available in this build"));
  return e;
}

// The settings are dropped and making the node succeeds, so the error appears at the first dial,
// not when the proxy is built.
Result<NodePtr> NewUnavailableNode(NodeSettings) { return NodePtr(std::make_shared<UnavailableNode>()); }

}  // namespace lunvo::adapter::outbound::tailscale
