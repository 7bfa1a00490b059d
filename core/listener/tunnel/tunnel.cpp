/*
 * Binds a TCP or UDP socket and starts a coroutine on its executor that labels whatever arrives
 * with one fixed target and passes it to the dispatcher. The returned handle and the loop share
 * the socket, and closing it through the handle is what ends the loop. The dispatcher is held by
 * bare pointer and must outlive the loop.
 */
#include "listener/tunnel/tunnel.h"

#include <boost/asio/co_spawn.hpp>

#include "transport/socks5/socks5.h"

namespace lunvo::listener::tunnel {

namespace socks5 = transport::socks5;

namespace {

// The proxy goes in front so that a later addition can replace it: "Pinned" with a caller's "fwd"
// and "Override" gives Pinned, fwd, Override, and Override holds. An empty proxy adds no entry.
adapter::inbound::Additions withProxy(const std::string& proxy, adapter::inbound::Additions additions) {
  if (proxy.empty()) return additions;
  adapter::inbound::Additions out{adapter::inbound::WithSpecialProxy(proxy)};
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

// Parameters are taken by value because the coroutine runs on after New has returned, when
// references to New's locals would dangle.
Task<void> acceptLoop(std::shared_ptr<NetListener> ln, Addr target, constant::Tunnel* tunnel,
                      std::shared_ptr<const adapter::inbound::Additions> additions) {
  kit::ErrorBackoff backoff;
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      // Only a closed listener ends the loop. Other accept errors are waited out, so one failure
      // does not end the forward.
      if (conn.error().Is(errors::NetClosed())) co_return;
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    auto made = adapter::inbound::NewSocket(target, std::move(*conn), constant::Type::Tunnel, *additions);
    tunnel->HandleTCPConn(std::move(made.conn), std::move(made.metadata));
  }
}

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
public:
  packet(std::shared_ptr<UdpConn> pc, Addr rAddr, std::vector<std::byte> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // The reply goes to the sender unchanged, whatever address it came from.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr&) override {
    co_return co_await pc_->WriteTo(b, rAddr_);
  }
  // Gives up the payload early, so a span from Data() must not be used afterwards. The socket and
  // sender stay, so WriteBack can still be called.
  void Drop() override {
    payload_.clear();
    payload_.shrink_to_fit();
  }
  Addr LocalAddr() const override { return rAddr_; }
  Addr InAddr() const override { return pc_->LocalAddr(); }

private:
  std::shared_ptr<UdpConn> pc_;
  Addr rAddr_;
  std::vector<std::byte> payload_;
};

Task<void> receiveLoop(std::shared_ptr<UdpConn> pc, std::shared_ptr<std::atomic<bool>> closed, Addr target,
                       constant::Tunnel* tunnel, std::shared_ptr<const adapter::inbound::Additions> additions) {
  // Room for the largest datagram a UDP socket delivers (65527 bytes over IPv6): ReadFrom cuts a
  // longer one without saying so, and the cut datagram would go on as if complete.
  std::vector<std::byte> buf(65535);
  kit::ErrorBackoff backoff;
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      // The flag, not the kind of error, tells a wanted close from a passing failure; while it is
      // unset the read is tried again after a pause.
      if (closed->load()) co_return;
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    auto [n, from] = std::move(*r);
    // Copies just the n bytes received, as the next read overwrites buf while the packet may still
    // be in use.
    auto p = std::make_shared<packet>(pc, from, std::vector<std::byte>(buf.begin(), buf.begin() + n));
    auto made = adapter::inbound::NewPacket(target, std::move(p), constant::Type::Tunnel, *additions);
    tunnel->HandleUDPPacket(std::move(made.packet), std::move(made.metadata));
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const std::string& addr, const std::string& target, const std::string& proxy,
                                      constant::Tunnel& tunnel, adapter::inbound::Additions additions) {
  auto made = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr);
  if (!made) return Fail(made.error());
  std::shared_ptr<NetListener> ln = std::move(*made);
  auto t = socks5::ParseAddr(target);
  if (!t) {
    (void)ln->Close();
    return Failf("invalid target address {}", target);
  }
  auto l = std::shared_ptr<Listener>(new Listener());
  l->listener_ = ln;
  asio::co_spawn(ln->GetExecutor(),
                 acceptLoop(ln, *socks5::ToAddr(*t, "tcp"), &tunnel, std::make_shared<const adapter::inbound::Additions>(withProxy(proxy, std::move(additions)))),
                 logOnError);
  return l;
}

Listener::~Listener() { (void)Close(); }
std::string Listener::Address() const { return listener_->ListenAddr().String(); }
Result<void> Listener::Close() { return listener_->Close(); }

Result<std::shared_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target,
                                           const std::string& proxy, constant::Tunnel& tunnel,
                                           adapter::inbound::Additions additions) {
  auto made = adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context(), "udp", addr, true);
  if (!made) return Fail(made.error());
  std::shared_ptr<UdpConn> pc = std::move(*made);
  auto t = socks5::ParseAddr(target);
  if (!t) {
    (void)pc->Close();
    return Failf("invalid target address {}", target);
  }
  auto l = std::shared_ptr<PacketConn>(new PacketConn());
  l->conn_ = pc;
  // The loop gets its own share of closed_, so it can still read the flag after the PacketConn is
  // destroyed.
  asio::co_spawn(pc->GetExecutor(),
                 receiveLoop(pc, l->closed_, *socks5::ToAddr(*t, "udp"), &tunnel,
                             std::make_shared<const adapter::inbound::Additions>(withProxy(proxy, std::move(additions)))),
                 logOnError);
  return l;
}

PacketConn::~PacketConn() { (void)Close(); }
std::string PacketConn::Address() const { return conn_->LocalAddr().String(); }
Result<void> PacketConn::Close() {
  // The flag is set before the socket closes, so a read that fails because of it finds true and
  // the loop returns. A second call, such as the destructor's after an explicit Close, does
  // nothing and succeeds.
  if (closed_->exchange(true)) return {};
  return conn_->Close();
}

}  // namespace lunvo::listener::tunnel
