#include "transport/tuic/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "common/utils/uuid.h"
#include "common/xsync/latch.h"
#include "log/log.h"
#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/tuic/types/types.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/frag.h"

namespace lunvo::transport::tuic::server {

// Gathers the XOR of each byte pair in diff instead of stopping at the first mismatch: 3 against 4
// leaves 7 there, and later equal bytes cannot clear it. Different lengths return at once.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

using types::Address;
using types::UdpRelayMode;

// Held by the map in ConnState and by each packet handed out, so it can outlive its removal from
// the map. writeClosed is atomic because WriteBack and deliver read it without the map's mutex.
struct Assoc {
  std::atomic<bool> writeClosed{false};
  v5::Defragger defrag;
};

// A received packet of either version, as far as delivery needs it.
struct InPacket {
  // Version 4 fills addr and data while reading. For version 5 they stay empty until deliver has a
  // whole packet from the defragmenter.
  uint32_t assocId = 0;
  Address addr;
  std::vector<uint8_t> data;
  v5::PacketCmd v5;  // version 5 only: the fragment as read
};

struct ConnState {
  std::shared_ptr<const ServerOption> opt;
  quic::ConnectionPtr conn;
  std::string uuid;
  // Shared by decide and timeout, so the first of them to run settles the connection and later
  // calls change nothing.
  std::once_flag authOnce;
  std::atomic<bool> authOk{false};
  std::atomic<uint8_t> authVersion{0};
  std::string authUser;  // written before authDone opens
  ::lunvo::common::xsync::Latch authDone;
  // Guards the map alone; the associations in it are used after the lock is released.
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Assoc>> assocs;

  // A version without configured credentials is off, and its commands are dropped before their
  // bodies are read.
  bool serves(uint8_t ver) const {
    return (ver == v4::kVersion && !opt->Tokens.empty()) || (ver == v5::kVersion && !opt->Users.empty());
  }
  // Stores the user, version and result before opening the latch, since waiters read them as soon
  // as they wake. A second Authenticate command has no effect, whatever it carries.
  void decide(uint8_t ver, bool ok, std::string user) {
    std::call_once(authOnce, [&] {
      if (!ok) (void)conn->CloseWithError(kAuthenticationFailed, "AuthenticationFailed");
      authUser = std::move(user);
      authVersion = ver;
      authOk = ok;
      authDone.Open();
    });
  }
  // Does nothing after a decision, so the timer can run out on an authenticated connection without
  // being cancelled.
  void timeout() {
    std::call_once(authOnce, [&] {
      (void)conn->CloseWithError(kAuthenticationTimeout, "AuthenticationTimeout");
      authOk = false;
      authDone.Open();
    });
  }
  // Waits for the decision; true when it admits commands of version ver. Commands of the other
  // version are dropped: an authenticated connection speaks one version.
  Task<bool> admitted(uint8_t ver) {
    auto opened = co_await authDone.AsyncWait();
    co_return opened && authOk.load() && authVersion.load() == ver;
  }
  // Creates the association on first use. An id used again after Dissociate gets a fresh one, with
  // an empty defragmenter and writing open.
  std::shared_ptr<Assoc> assoc(uint32_t id) {
    std::lock_guard lk(mu);
    auto& a = assocs[id];
    if (!a) a = std::make_shared<Assoc>();
    return a;
  }
  void dissociate(uint32_t id) {
    std::lock_guard lk(mu);
    auto it = assocs.find(id);
    if (it == assocs.end()) return;
    // Packets already handed to the callback still hold this association; the flag makes their
    // WriteBack fail once the map has let go of it.
    it->second->writeClosed = true;
    assocs.erase(it);
  }
};
using StatePtr = std::shared_ptr<ConnState>;

Error tooLarge(size_t limit) { return Errorf("message too large (maximum: {} bytes)", {}, limit); }

// Encodes a reply for either version. For version 5 the command is also left in v5out, because
// WriteBack may have to split it into fragments; version 4 leaves v5out untouched.
std::vector<std::byte> encodeReply(uint8_t ver, uint32_t assocId, Address addr, std::span<const uint8_t> data,
                                   v5::PacketCmd* v5out) {
  types::Writer w;
  std::vector<uint8_t> d(data.begin(), data.end());
  if (ver == v4::kVersion) {
    v4::NewPacket(assocId, std::move(addr), std::move(d)).WriteTo(w);
  } else {
    *v5out = v5::NewPacket(uint16_t(assocId), std::move(addr), std::move(d));
    v5out->WriteTo(w);
  }
  return w;
}

// Holds the connection state and the association by shared pointer, so the callback may keep the
// packet and reply later, after the coroutine that delivered it has ended.
class ServerUdpPacket final : public UdpPacket {
public:
  ServerUdpPacket(StatePtr st, std::shared_ptr<Assoc> a, uint8_t ver, uint32_t id, UdpRelayMode mode,
                  std::vector<uint8_t> data)
      : st_(std::move(st)), assoc_(std::move(a)), ver_(ver), id_(id), mode_(mode), data_(std::move(data)) {}

  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { data_.clear(); }
  Addr LocalAddr() const override {
    auto remote = std::make_shared<const Addr>(st_->conn->RemoteAddr());
    return Addr::Text("tuic", fmt::format("tuic-{}-{}", st_->uuid, id_)).WithRaw(remote);
  }
  Addr InAddr() const override { return st_->conn->LocalAddr(); }

  Result<size_t> WriteBack(std::span<const uint8_t> data, const Addr& from) override {
    if (assoc_->writeClosed) return Fail(errors::NetClosed());
    const size_t max = st_->opt->MaxUdpRelayPacketSize;
    // Version 4 replies are not fragmented here, so a native one has to fit the relay size. In
    // Quic mode a stream carries it and this limit does not apply. Version 5 is held to 65535
    // bytes in both modes.
    if (ver_ == v4::kVersion && mode_ == UdpRelayMode::Native && data.size() > max) return Fail(tooLarge(max));
    if (ver_ == v5::kVersion && data.size() > 65535) return Fail(tooLarge(65535));
    auto addr = types::NewAddressNetAddr(from);
    if (!addr) return Fail(addr.error());
    v5::PacketCmd p5;
    auto bytes = encodeReply(ver_, id_, std::move(*addr), data, &p5);
    if (mode_ == UdpRelayMode::Quic) {
      // Sending goes on in the background: the returned length means the reply was queued, and a
      // stream that fails to open or write is not reported to the caller.
      asio::co_spawn(st_->conn->GetExecutor(), sendOnStream(st_, std::move(bytes)), logOnError);
      return data.size();
    }
    if (ver_ == v4::kVersion) {
      auto r = st_->conn->SendDatagram(bytes);
      if (!r) return Fail(r.error());
      return data.size();
    }
    // Version 5: fragments when the payload is over the relay size, or when one datagram would
    // not fit what the peer accepts.
    const size_t peerMax = st_->conn->MaxDatagramPayload();
    // The fragment size: the relay size, or less when the connection takes smaller datagrams.
    size_t frag = max;
    // With a relay size of 1373 and a peer maximum of 1200, frag becomes 1200 less the overhead.
    // The first test keeps the unsigned subtraction from wrapping when the peer maximum is no
    // larger than the overhead.
    if (peerMax > v5::kPacketOverhead && frag + v5::kPacketOverhead > peerMax) frag = peerMax - v5::kPacketOverhead;
    Result<void> r;
    // A peer maximum of 0 sets no bound here, so the relay size alone decides.
    if (data.size() > max || (peerMax > 0 && bytes.size() > peerMax)) {
      r = v5::FragWriteNative(*st_->conn, p5, frag);
    } else {
      r = st_->conn->SendDatagram(bytes);
    }
    if (!r) return Fail(r.error());
    return data.size();
  }

private:
  // Static, with its arguments taken by value: it can still be running when the packet that
  // started it is gone.
  static Task<void> sendOnStream(StatePtr st, std::vector<std::byte> bytes) {
    auto s = co_await st->conn->OpenUniStream();
    if (!s) co_return;
    auto w = co_await (*s)->Write(bytes);
    (void)w;
    (void)(*s)->CloseWrite();
  }
  StatePtr st_;
  std::shared_ptr<Assoc> assoc_;
  uint8_t ver_;
  uint32_t id_;
  UdpRelayMode mode_;
  std::vector<uint8_t> data_;
};

Task<void> deliver(StatePtr st, uint8_t ver, InPacket p, UdpRelayMode mode) {
  auto ok = co_await st->admitted(ver);
  if (!ok) co_return;
  auto a = st->assoc(p.assocId);
  if (a->writeClosed) co_return;
  if (ver == v5::kVersion) {
    auto whole = a->defrag.Feed(std::move(p.v5));
    if (!whole) co_return;
    p.addr = std::move(whole->ADDR);
    p.data = std::move(whole->DATA);
  }
  auto pkt = std::make_shared<ServerUdpPacket>(st, a, ver, p.assocId, mode, std::move(p.data));
  if (st->opt->HandleUdpFn) st->opt->HandleUdpFn(p.addr.ToAddr("udp"), std::move(pkt), st->authUser);
}

// The command head has already been taken from r, so it is rebuilt in the type of its version and
// the body is read from there.
Task<Result<InPacket>> readPacket(uint8_t ver, uint8_t type, types::Reader& r) {
  InPacket p;
  if (ver == v4::kVersion) {
    auto pk = co_await v4::ReadPacketWithHead(v4::CommandHead{ver, type}, r);
    if (!pk) co_return Fail(pk.error());
    p.assocId = pk->ASSOC_ID;
    p.addr = std::move(pk->ADDR);
    p.data = std::move(pk->DATA);
  } else {
    auto pk = co_await v5::ReadPacketWithHead(v5::CommandHead{ver, type}, r);
    if (!pk) co_return Fail(pk.error());
    p.assocId = pk->ASSOC_ID;
    p.v5 = std::move(*pk);
  }
  co_return p;
}

Task<void> authenticate(StatePtr st, uint8_t ver, types::Reader& r) {
  if (ver == v4::kVersion) {
    auto a = co_await v4::ReadAuthenticateWithHead(v4::CommandHead{ver, v4::Authenticate}, r);
    // A command that cannot be read decides nothing, which leaves the connection to the timer.
    if (!a) co_return;
    bool ok = false;
    // Goes through the whole list even after a match, so the time taken does not show which token
    // matched.
    for (const auto& t : st->opt->Tokens) ok |= ConstantTimeEqual(t, a->TKN);
    st->decide(ver, ok, "");
    co_return;
  }
  auto a = co_await v5::ReadAuthenticateWithHead(v5::CommandHead{ver, v5::Authenticate}, r);
  if (!a) co_return;
  auto it = st->opt->Users.find(a->UUID);
  if (it == st->opt->Users.end()) {
    st->decide(ver, false, "");
    co_return;
  }
  std::string password = it->second;
  // The expected token is computed from this connection as well as from the UUID and password, so
  // it has to be worked out anew for each connection.
  auto tok = co_await v5::GenToken(*st->conn, a->UUID, password);
  if (!tok) co_return;  // decides nothing: the timeout still applies
  ::lunvo::common::utils::UUID u;
  u.bytes = a->UUID;
  st->decide(ver, ConstantTimeEqual(*tok, a->TOKEN), u.String());
}

Task<void> handleUni(StatePtr st, std::unique_ptr<quic::Stream> s) {
  types::ConnReader r(*s);
  auto head = co_await v5::ReadCommandHead(r);
  if (head && st->serves(head->VER)) {
    const uint8_t ver = head->VER;
    // The version 5 constants select the command for both versions; the version then picks the
    // parser.
    switch (head->TYPE) {
      case v5::Authenticate: co_await authenticate(st, ver, r); break;
      case v5::Packet: {
        auto p = co_await readPacket(ver, head->TYPE, r);
        if (p) co_await deliver(st, ver, std::move(*p), UdpRelayMode::Quic);
        break;
      }
      case v5::Dissociate: {
        uint32_t id = 0;
        bool read = false;
        if (ver == v4::kVersion) {
          auto d = co_await v4::ReadDissociateWithHead(v4::CommandHead{ver, head->TYPE}, r);
          if (d) id = d->ASSOC_ID, read = true;
        } else {
          auto d = co_await v5::ReadDissociateWithHead(*head, r);
          if (d) id = d->ASSOC_ID, read = true;
        }
        if (read) {
          // Waits like the other commands, so an early Dissociate cannot act before the connection
          // is authenticated.
          auto ok = co_await st->admitted(ver);
          if (ok) st->dissociate(id);
        }
        break;
      }
      default: break;
    }
  }
  // Reached on every normal path, including unknown commands and failed reads: whatever is left on
  // the stream is not wanted.
  s->CancelRead(0);
}

Task<void> handleBi(StatePtr st, std::unique_ptr<quic::Stream> s) {
  auto conn = std::make_unique<types::StreamConn>(std::move(s), st->conn->LocalAddr(), st->conn->RemoteAddr());
  types::ConnReader r(*conn);
  auto head = co_await v5::ReadCommandHead(r);
  if (!head || !st->serves(head->VER)) co_return;
  const uint8_t ver = head->VER;
  Address addr;
  if (ver == v4::kVersion) {
    auto c = co_await v4::ReadConnectWithHead(v4::CommandHead{ver, head->TYPE}, r);
    if (!c) co_return;
    addr = std::move(c->ADDR);
  } else {
    auto c = co_await v5::ReadConnectWithHead(*head, r);
    if (!c) co_return;
    addr = std::move(c->ADDR);
  }
  auto ok = co_await st->admitted(ver);
  if (!ok) co_return;  // the stream closes with conn
  if (ver == v4::kVersion) {
    // The reply goes first, so no relayed byte can precede it.
    types::Writer w;
    v4::ResponseCmd{}.WriteTo(w);
    auto wr = co_await conn->Write(w);
    if (!wr) co_return;
  }
  if (!st->opt->HandleTcpFn) co_return;
  NetConnPtr nc = std::move(conn);
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  Addr target = addr.ToAddr("tcp");
  std::string user = st->authUser;
  auto res = co_await st->opt->HandleTcpFn(std::move(nc), std::move(target), std::move(user));
  (void)res;
}

// Takes the bytes by value because the reader only points into them, and they must last across the
// waits below. The empty check comes before d[0] is read.
Task<void> handleDatagram(StatePtr st, std::vector<std::byte> d) {
  if (d.empty()) co_return;
  const uint8_t ver = uint8_t(d[0]);
  if (!st->serves(ver)) co_return;
  types::SpanReader r(d);
  auto head = co_await v5::ReadCommandHead(r);
  if (!head || head->TYPE != v5::Packet) co_return;
  auto p = co_await readPacket(ver, head->TYPE, r);
  if (!p) co_return;
  co_await deliver(st, ver, std::move(*p), UdpRelayMode::Native);
}

Task<void> uniLoop(StatePtr st) {
  for (;;) {
    auto s = co_await st->conn->AcceptUniStream();
    if (!s) co_return;
    // Handled in a coroutine of its own: a Packet stream that waits for authentication must not
    // keep the loop from accepting the Authenticate stream behind it.
    asio::co_spawn(st->conn->GetExecutor(), handleUni(st, std::move(*s)), logOnError);
  }
}

Task<void> biLoop(StatePtr st) {
  for (;;) {
    auto s = co_await st->conn->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(st->conn->GetExecutor(), handleBi(st, std::move(*s)), logOnError);
  }
}

Task<void> datagramLoop(StatePtr st) {
  for (;;) {
    auto d = co_await st->conn->ReceiveDatagram();
    if (!d) co_return;
    // Spawned for the same reason: datagrams that arrive early wait without holding up later ones.
    asio::co_spawn(st->conn->GetExecutor(), handleDatagram(st, std::move(*d)), logOnError);
  }
}

// Ends at the authentication time-out after the accept, or at the handshake deadline from the
// connection's first packet when that comes first.
Task<void> authTimer(StatePtr st) {
  const auto now = std::chrono::steady_clock::now();
  const auto started = st->conn->State().Started;
  auto until = now + st->opt->AuthenticationTimeout;
  // With time-outs of 1 s and 30 s and a first packet 29.5 s ago, the wait is 500 ms. A default
  // start time means none was recorded and leaves the deadline out; one already past gives a wait
  // of 0.
  if (started != std::chrono::steady_clock::time_point{}) until = std::min(until, started + st->opt->HandshakeTimeout);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
  auto done = co_await Sleep(std::max(wait, std::chrono::milliseconds(0)));
  (void)done;
  st->timeout();
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
  ServerImpl(std::shared_ptr<const ServerOption> opt, quic::ListenerPtr l) : opt_(std::move(opt)), l_(std::move(l)) {}
  ~ServerImpl() override { (void)l_->Close(); }

  // The loop holds the listener, not the server: the owner may close and drop the server while
  // Accept is still waking, and dropping the server closes the listener, which ends the loop.
  Task<Error> Serve() override { return serveLoop(l_, opt_); }
  Result<void> Close() override { return l_->Close(); }
  Addr ListenAddr() const override { return l_->ListenAddr(); }

private:
  static Task<Error> serveLoop(std::shared_ptr<quic::Listener> l, std::shared_ptr<const ServerOption> opt) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) {
        Error e = c.error();
        co_return e;
      }
      auto st = std::make_shared<ConnState>();
      st->opt = opt;
      st->conn = std::move(*c);
      quic::ConnectionPtr conn = st->conn;
      const std::string name = opt->CongestionController;
      const std::string profile = opt->BBRProfile;
      co_await quic::congestion::controller::SetCongestionController(conn, name, opt->CWND, profile);
      st->uuid = ::lunvo::common::utils::NewUUIDV4().String();
      auto ex = st->conn->GetExecutor();
      asio::co_spawn(ex, uniLoop(st), logOnError);
      asio::co_spawn(ex, biLoop(st), logOnError);
      asio::co_spawn(ex, datagramLoop(st), logOnError);
      asio::co_spawn(ex, authTimer(st), logOnError);
    }
  }

  std::shared_ptr<const ServerOption> opt_;
  std::shared_ptr<quic::Listener> l_;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::New(ServerOption opt, quic::ListenerPtr listener) {
  if (opt.Tokens.empty() && opt.Users.empty()) {
    // The listener was handed over with the call, so it is closed here rather than left open when
    // no server is made.
    if (listener) (void)listener->Close();
    return Fail("tuic: a server needs tokens or users");
  }
  return std::make_shared<ServerImpl>(std::make_shared<const ServerOption>(std::move(opt)), std::move(listener));
}

}  // namespace lunvo::transport::tuic::server
