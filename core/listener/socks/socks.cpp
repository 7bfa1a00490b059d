#include "listener/socks/socks.h"

#include <array>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "log/log.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace lunvo::listener::socks {

namespace socks5 = transport::socks5;
namespace socks4 = transport::socks4;

namespace {

// A count and not a flag, because several associations can share a key, as with two programs on
// one host. Entries exist only while their count is above zero; mu guards the map.
struct Associations {
  std::mutex mu;
  std::map<std::pair<uint16_t, IpAddr>, int> count;
};
Associations& associations() {
  static Associations a;
  return a;
}
IpAddr plainIp(const IpAddr& ip) { return ip.Unmap().WithZone(""); }

// Call it in pairs with the same port and address. Two open connections bring the count to 2;
// closing one leaves 1 and the client is still relayed; closing the other reaches 0 and erases the
// entry.
void associate(uint16_t port, const IpAddr& ip, int delta) {
  auto& a = associations();
  std::lock_guard lk(a.mu);
  auto key = std::pair{port, plainIp(ip)};
  int& n = a.count[key];
  n += delta;
  if (n <= 0) a.count.erase(key);
}

// The base list is shared by connections, so the user is added to a copy. A null base gives a list
// with the user alone.
adapter::inbound::Additions withUser(const AdditionsPtr& base, std::string user) {
  adapter::inbound::Additions out = base ? *base : adapter::inbound::Additions{};
  out.push_back(adapter::inbound::WithInUser(std::move(user)));
  return out;
}

}  // namespace

// Uses find and not the index operator, so a datagram from an unknown client adds no entry to the
// map.
int AssociationCount(uint16_t localPort, const IpAddr& client) {
  auto& a = associations();
  std::lock_guard lk(a.mu);
  auto it = a.count.find({localPort, plainIp(client)});
  return it == a.count.end() ? 0 : it->second;
}

Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  return front::Listener::New(cfg, tunnel, std::move(additions), "DEFAULT-SOCKS", &handleSocks);
}

Task<void> handleSocks(NetConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store, AdditionsPtr additions) {
  auto bc = common::net::NewBufferedConn(std::move(conn));
  // Peeking leaves the version byte in the buffer, where the chosen handshake still has to read
  // it.
  auto [head, err] = co_await bc->Peek(1);
  if (err || head.empty()) {
    (void)bc->Close();
    co_return;
  }
  const auto first = static_cast<uint8_t>(head[0]);
  if (first == socks4::Version) {
    co_await HandleSocks4(std::move(bc), tunnel, std::move(store), std::move(additions));
  } else if (first == 5) {
    co_await HandleSocks5(std::move(bc), tunnel, std::move(store), std::move(additions));
  } else {
    (void)bc->Close();
  }
}

Task<void> HandleSocks4(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                        AdditionsPtr additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks4::ServerHandshake(*conn, authenticator);
  if (hs.err) {
    (void)conn->Close();
    co_return;
  }
  auto form = socks5::ParseAddr(hs.addr);
  auto target = form ? socks5::ToAddr(*form, "tcp") : std::nullopt;
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  auto adds = withUser(additions, hs.user);
  // The handshake is over: the relay that follows has no deadline of ours.
  (void)conn->SetDeadline(kNoDeadline);
  auto made = adapter::inbound::NewSocket(*target, std::move(conn), constant::Type::Socks4, adds);
  tunnel.HandleTCPConn(std::move(made.conn), std::move(made.metadata));
}

Task<void> HandleSocks5(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                        AdditionsPtr additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks5::ServerHandshake(*conn, authenticator);
  if (hs.err) {
    (void)conn->Close();
    co_return;
  }
  // The handshake is over: a relayed connection, or an association that lasts as long as its
  // client keeps this connection open, has no deadline of ours.
  (void)conn->SetDeadline(kNoDeadline);
  if (hs.command == socks5::CmdUDPAssociate) {
    const Addr local = conn->LocalAddr();
    const Addr remote = conn->RemoteAddr();
    associate(local.Port(), remote.Ip(), +1);
    std::array<std::byte, 4096> sink{};
    for (;;) {
      auto n = co_await conn->Read(sink);
      if (!n) break;
    }
    associate(local.Port(), remote.Ip(), -1);
    (void)conn->Close();
    co_return;
  }
  auto adds = withUser(additions, hs.user);
  // The handshake read a whole address: it always decodes.
  const Addr target = socks5::ToAddr(hs.addr, "tcp").value_or(Addr());
  auto made = adapter::inbound::NewSocket(target, std::move(conn), constant::Type::Socks5, adds);
  tunnel.HandleTCPConn(std::move(made.conn), std::move(made.metadata));
}

// ---- UDP ----

namespace {

// The object is never destroyed, so a reply written while the process shuts down can still use it.
const Error& errAssociationClosed() {
  static const Error& e = *new Error(Error::New("UDP association closed"));
  return e;
}

// Keeps the whole datagram and the offset of its payload, which saves a second copy, and shares
// the socket so that a late reply can outlive the listener.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
public:
  packet(std::shared_ptr<UdpConn> pc, uint16_t localPort, Addr rAddr, std::vector<uint8_t> buf, size_t off)
      : pc_(std::move(pc)), localPort_(localPort), rAddr_(std::move(rAddr)), buf_(std::move(buf)), off_(off) {}
  std::span<const std::byte> Data() const override {
    // After Drop the buffer is empty but the offset is not: with off_ 10 and size 0 the clamp
    // gives an empty span, where subspan(10) would be undefined.
    return std::as_bytes(std::span(buf_)).subspan(std::min(off_, buf_.size()));
  }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    // The association ends with its TCP connection (RFC 1928): replies stop too, and the
    // failed write ends the dispatcher's session for this client.
    if (AssociationCount(localPort_, rAddr_.Ip()) == 0) co_return Fail(errAssociationClosed());
    auto src = socks5::ParseAddrToSocksAddr(&from);
    auto enc = socks5::EncodeUDPPacket(src ? socks5::AddrView(*src) : socks5::AddrView{},
                                       {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    if (!enc) co_return Fail(enc.error());
    // WriteTo only borrows these bytes, so they stay in the coroutine's frame until the write is
    // done.
    std::vector<uint8_t> datagram = std::move(*enc);
    co_return co_await pc_->WriteTo(std::as_bytes(std::span(datagram)), rAddr_);
  }
  void Drop() override {
    buf_.clear();
    buf_.shrink_to_fit();
  }
  // Returns the client's address, not that of the relay's own socket, which is InAddr.
  Addr LocalAddr() const override { return rAddr_; }
  Addr InAddr() const override { return pc_->LocalAddr(); }

private:
  std::shared_ptr<UdpConn> pc_;
  uint16_t localPort_;
  Addr rAddr_;
  std::vector<uint8_t> buf_;
  size_t off_;
};

}  // namespace

Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel& tunnel,
                                            adapter::inbound::Additions additions) {
  if (additions.empty()) additions = {adapter::inbound::WithInName("DEFAULT-SOCKS"), adapter::inbound::WithSpecialRules("")};
  auto pc = adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context(), "udp", addr, true);
  if (!pc) return Fail(pc.error());
  auto l = std::shared_ptr<UDPListener>(new UDPListener());
  l->packetConn_ = std::shared_ptr<UdpConn>(std::move(*pc));
  l->addr_ = addr;
  {
    int on = 1;
    if (::setsockopt(l->packetConn_->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      log::Warnln("Failed to Reuse UDP Address: {}", SysError("setsockopt", errno).message());
    }
  }
  // The loop shares the socket and the closed flag but not the listener, so it does not keep the
  // listener from being destroyed. The tunnel is a bare pointer and must outlive the loop.
  asio::co_spawn(l->packetConn_->GetExecutor(),
                 UDPListener::receiveLoop(l->packetConn_, l->closed_, &tunnel,
                                          std::make_shared<const adapter::inbound::Additions>(std::move(additions))),
                 logOnError);
  return l;
}

UDPListener::~UDPListener() { (void)Close(); }

std::string UDPListener::Address() const { return packetConn_->LocalAddr().String(); }

Result<void> UDPListener::Close() {
  // Only the first call closes the socket, so the destructor may follow an explicit Close. The
  // flag is set before the socket closes, so the read that fails because of it finds the flag set
  // and ends the loop.
  if (closed_->exchange(true)) return {};
  return packetConn_->Close();
}

Task<void> UDPListener::receiveLoop(std::shared_ptr<UdpConn> pc, std::shared_ptr<std::atomic<bool>> closed,
                                    constant::Tunnel* tunnel, AdditionsPtr additions) {
  // Room for the largest datagram a UDP socket delivers (65527 bytes over IPv6): ReadFrom cuts a
  // longer one without saying so, and the cut datagram would go on as if complete.
  std::vector<uint8_t> buf(65535);
  kit::ErrorBackoff backoff;
  const uint16_t localPort = pc->LocalAddr().Port();
  for (;;) {
    auto r = co_await pc->ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!r) {
      if (closed->load()) co_return;
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    auto [n, from] = std::move(*r);
    // Only clients with an open UDP ASSOCIATE connection on this port are relayed.
    if (AssociationCount(localPort, from.Ip()) == 0) continue;
    auto dec = socks5::DecodeUDPPacket(std::span<const uint8_t>(buf.data(), n));
    if (!dec) continue;
    const size_t off = static_cast<size_t>(dec->payload.data() - buf.data());
    // The header check split a whole address: it always decodes.
    const Addr target = socks5::ToAddr(dec->addr, "udp").value_or(Addr());
    auto p = std::make_shared<packet>(pc, localPort, from, std::vector<uint8_t>(buf.begin(), buf.begin() + n), off);
    auto made = adapter::inbound::NewPacket(target, std::move(p), constant::Type::Socks5, *additions);
    tunnel->HandleUDPPacket(std::move(made.packet), std::move(made.metadata));
  }
}

}  // namespace lunvo::listener::socks
