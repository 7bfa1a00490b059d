#include "component/loopback/detector.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "callback/callback_conn.h"
#include "common/base/strings.h"
#include "common/xsync/map.h"
#include "component/iface/iface.h"
#include "component/process/process.h"

namespace lunvo::component::loopback {

// Each local endpoint of our connections, with the remote endpoint of every connection that
// holds it: the kernel lets connections toward different destinations share one local port.
using RemotesMap = common::xsync::Map<AddrPort, std::vector<AddrPort>>;

struct Detector::Impl {
  RemotesMap connMap;
  common::xsync::Map<uint16_t, bool> packetConnMap;
};

namespace {

void addRemote(RemotesMap& m, const AddrPort& ep, const AddrPort& remote) {
  m.Compute(ep, [&remote](const std::vector<AddrPort>& old, bool) {
    std::vector<AddrPort> remotes = old;
    remotes.push_back(remote);
    return std::pair<std::vector<AddrPort>, common::xsync::ComputeOp>(std::move(remotes), common::xsync::ComputeUpdate);
  });
}

void dropRemote(RemotesMap& m, const AddrPort& ep, const AddrPort& remote) {
  m.Compute(ep, [&remote](const std::vector<AddrPort>& old, bool) {
    std::vector<AddrPort> remotes = old;
    if (auto it = std::find(remotes.begin(), remotes.end(), remote); it != remotes.end()) remotes.erase(it);
    const auto op = remotes.empty() ? common::xsync::ComputeDelete : common::xsync::ComputeUpdate;
    return std::pair<std::vector<AddrPort>, common::xsync::ComputeOp>(std::move(remotes), op);
  });
}

// The connections of every detector, for the controller's check of relayed requests. Never
// destroyed: connections may close on io threads after static destruction began.
RemotesMap& everyConn() {
  static auto* m = new RemotesMap();
  return *m;
}

// The engine's own listening ports, one entry per registration.
struct OwnPorts {
  std::mutex mu;
  uint64_t next = 0;
  std::vector<std::pair<uint64_t, AddrPort>> bound;  // guarded by mu
};
OwnPorts& ownPorts() {
  static auto* p = new OwnPorts();
  return *p;
}

// Runs the forget function exactly once: on the first Close, or when the connection is
// destroyed without one (destroying a connection closes its socket). The close callback holds
// the only reference, so destroying the wrapper destroys the Forget and runs it if Close never
// did; either way it runs before the wrapped connection is closed.
class Forget {
public:
  explicit Forget(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Forget() { Run(); }
  void Run() { std::call_once(once_, [this] { fn_(); }); }

private:
  std::function<void()> fn_;
  std::once_flag once_;
};

std::function<void()> forgetOnCloseOrDestroy(std::function<void()> fn) {
  return [forget = std::make_shared<Forget>(std::move(fn))] { forget->Run(); };
}

// The IP and port of a local address, read the way a destination is read from an address.
std::optional<AddrPort> endpointOf(const Addr& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  if (!m.DstIP.IsValid()) return std::nullopt;
  return AddrPort(m.DstIP.Unmap(), m.DstPort);
}

Error refusal(std::string_view shown) { return Errorf("%w to: {}", ErrReject(), shown); }
Error refusal(const constant::Metadata& m) { return refusal(m.RemoteAddress()); }

bool isLocalhostName(std::string_view host) {
  std::string h = AsciiLower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
}

}  // namespace

const Error& ErrReject() {
  static const Error& e = *new Error(Error::New("reject loopback connection"));
  return e;
}

bool parseDisableSwitch(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::shared_ptr<void> RegisterOwnPort(AddrPort bound) {
  auto& p = ownPorts();
  uint64_t id;
  {
    std::lock_guard lk(p.mu);
    id = ++p.next;
    p.bound.emplace_back(id, AddrPort(bound.Addr().Unmap(), bound.Port()));
  }
  return std::shared_ptr<void>(nullptr, [id](void*) {
    auto& p = ownPorts();
    std::lock_guard lk(p.mu);
    std::erase_if(p.bound, [id](const auto& e) { return e.first == id; });
  });
}

Result<void> CheckOwnPort(IpAddr ip, uint16_t port, std::string_view shown) {
  ip = ip.Unmap();
  if (!ip.IsValid()) return {};
  if (port == kHelperPort && ip.IsLoopback()) return Fail(refusal(shown));
  bool exact = false, everyAddress = false;
  {
    auto& p = ownPorts();
    std::lock_guard lk(p.mu);
    for (const auto& [id, b] : p.bound) {
      if (b.Port() != port) continue;
      if (!b.Addr().IsValid() || b.Addr().IsUnspecified()) everyAddress = true;
      else if (b.Addr() == ip) exact = true;
    }
  }
  if (exact) return Fail(refusal(shown));
  if (everyAddress && (ip.IsLoopback() || ip.IsUnspecified() || iface::IsLocalIp(ip).value_or(false))) {
    return Fail(refusal(shown));
  }
  return {};
}

bool IsOwnConnection(AddrPort peer, AddrPort local) {
  const AddrPort p(peer.Addr().Unmap(), peer.Port());
  const AddrPort l(local.Addr().Unmap(), local.Port());
  auto [remotes, ours] = everyConn().Load(p);
  return ours && std::find(remotes.begin(), remotes.end(), l) != remotes.end();
}

Detector Detector::New() {
  static const bool disabled = parseDisableSwitch(std::getenv("DISABLE_LOOPBACK_DETECTOR"));
  return New(disabled);
}

Detector Detector::New(bool disabled) {
  Detector d;
  if (!disabled) d.impl_ = std::make_shared<Impl>();
  return d;
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr&& conn) const {
  if (!impl_ || !conn) return std::move(conn);
  auto ep = endpointOf(conn->LocalAddr());
  if (!ep) return std::move(conn);
  const AddrPort remote = endpointOf(conn->RemoteAddr()).value_or(AddrPort());
  addRemote(impl_->connMap, *ep, remote);
  addRemote(everyConn(), *ep, remote);
  // The wrapper keeps the sets alive: a connection may outlive its adapter. Closing one
  // connection forgets only its own remote: another one on the same endpoint stays known.
  return common::callback::NewCloseCallbackConn(
      std::move(conn), forgetOnCloseOrDestroy([impl = impl_, ep = *ep, remote] {
        dropRemote(impl->connMap, ep, remote);
        dropRemote(everyConn(), ep, remote);
      }));
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr&& conn) const {
  if (!impl_ || !conn) return std::move(conn);
  auto ep = endpointOf(conn->LocalAddr());
  if (!ep) return std::move(conn);
  uint16_t port = ep->Port();
  impl_->packetConnMap.Store(port, true);
  return common::callback::NewCloseCallbackPacketConn(
      std::move(conn), forgetOnCloseOrDestroy([impl = impl_, port] { impl->packetConnMap.Delete(port); }));
}

Result<void> Detector::CheckConn(const constant::Metadata& metadata) const {
  if (metadata.DstIP.IsValid()) {
    if (auto r = CheckOwnPort(metadata.DstIP, metadata.DstPort, metadata.RemoteAddress()); !r) return r;
  } else if (isLocalhostName(metadata.Host)) {
    if (auto r = CheckOwnPort(IpAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1}), metadata.DstPort,
                              metadata.RemoteAddress());
        !r)
      return r;
  }
  if (!impl_) return {};
  IpAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  const AddrPort source(src, metadata.SrcPort);
  auto [remotes, ours] = impl_->connMap.Load(source);
  if (!ours) return {};
  // The kernel gives a connecting socket a local port another socket of the same address
  // already uses toward a different destination. So a client of ours on this machine can share
  // its endpoint with one of our connections to elsewhere: when the listener that took the
  // request is not where our connection goes, and the kernel holds a connection from the
  // source to that listener, the request is that client's. Our own connection coming back
  // through an address translation has no such counterpart and is still refused.
  const IpAddr in = metadata.InIP.Unmap();
  if (in.IsValid() && metadata.InPort != 0) {
    const AddrPort listener(in, metadata.InPort);
    // Every connection of ours on that endpoint must go elsewhere: one that goes to the
    // listener is the request itself, and is the kernel's connection from the source too.
    const bool elsewhere = std::all_of(remotes.begin(), remotes.end(), [&listener](const AddrPort& r) {
      return r.Addr().IsValid() && r != listener;
    });
    // The kernel answers this one-socket query at once from its connection hash, nothing waits
    // on it, so it is asked here; and only for a source one of our connections holds.
    if (elsewhere && process::HasTcpConnection(source, listener).value_or(false)) return {};
  }
  return Fail(refusal(metadata));
}

Result<void> Detector::CheckDialed(const Addr& remote) const {
  auto ep = endpointOf(remote);
  if (!ep) return {};
  return CheckOwnPort(ep->Addr(), ep->Port(), ep->String());
}

Result<void> Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!impl_) return {};
  IpAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return Fail(local.error());
  if ((*local || src.IsLoopback()) && impl_->packetConnMap.Load(metadata.SrcPort).second) {
    return Fail(refusal(metadata));
  }
  return {};
}

}  // namespace lunvo::component::loopback
