// The kcptun server: one socket, one KCP session per client address. The datagrams of a client
// go to its session through a queue; the session writes back through the shared socket.

#include <deque>
#include <map>
#include <mutex>

#include "log/log.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcptun.h"
#include "transport/kcptun/session.h"
#include "transport/kcptun/snappy_stream.h"

namespace lunvo::transport::kcptun {
namespace {

// Datagrams queued for a session that has not read them yet; more are dropped, as a full
// socket buffer would.
constexpr size_t kMaxQueued = 1024;

struct Peer {
  explicit Peer(asio::any_io_executor ex) : sig(ex, 1) {}
  std::mutex mu;
  std::deque<std::vector<std::byte>> queue;  // guarded by mu
  bool closed = false;                       // guarded by mu
  Signal sig;
};

using PeerMap = std::map<std::string, std::shared_ptr<Peer>>;
struct Peers {
  std::mutex mu;
  PeerMap map;  // guarded by mu
};

// The datagram face a session reads and writes: its client's datagrams from the queue, its
// replies to the client through the shared socket. Closing it (the session ends) forgets the
// client, so its next datagram starts a new session.
class PeerConn final : public NetPacketConn {
public:
  PeerConn(std::shared_ptr<Peer> p, std::shared_ptr<NetPacketConn> pc, Addr remote, std::shared_ptr<Peers> peers)
      : p_(std::move(p)), pc_(std::move(pc)), remote_(std::move(remote)), peers_(std::move(peers)) {}
  ~PeerConn() override { (void)Close(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    co_await QuietCancellation();
    for (;;) {
      {
        std::lock_guard lk(p_->mu);
        if (p_->closed) co_return Fail(errors::NetClosed());
        if (!p_->queue.empty()) {
          auto d = std::move(p_->queue.front());
          p_->queue.pop_front();
          const size_t n = std::min(b.size(), d.size());
          std::memcpy(b.data(), d.data(), n);
          co_return std::pair{n, remote_};
        }
      }
      auto [ec] = co_await p_->sig.async_receive(use_result);
      if (ec) co_return Fail(errors::Canceled());
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override { return pc_->WriteTo(b, remote_); }
  Result<void> Close() override {
    {
      std::lock_guard lk(p_->mu);
      if (p_->closed) return {};
      p_->closed = true;
    }
    p_->sig.try_send(error_code{});
    std::lock_guard lk(peers_->mu);
    auto it = peers_->map.find(remote_.String());
    if (it != peers_->map.end() && it->second == p_) peers_->map.erase(it);
    return {};
  }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }

private:
  std::shared_ptr<Peer> p_;
  std::shared_ptr<NetPacketConn> pc_;
  Addr remote_;
  std::shared_ptr<Peers> peers_;
};

uint32_t getU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The conversation of a client's first datagram, when it opens and carries a KCP segment (a
// parity datagram of error correction does not start a session).
std::optional<uint32_t> conversationOf(std::span<const std::byte> d, BlockCrypt* crypt) {
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(d.data()), reinterpret_cast<const uint8_t*>(d.data()) + d.size());
  std::span<uint8_t> data(copy);
  if (crypt) {
    auto opened = OpenPacket(*crypt, data);
    if (!opened) return std::nullopt;
    data = *opened;
  }
  if (data.size() >= kFecHeaderSize) {
    const uint16_t flag = uint16_t(data[4] | data[5] << 8);
    if (flag == kFecTypeParity) return std::nullopt;
    if (flag == kFecTypeData) {
      if (data.size() < kFecHeaderSizePlus2) return std::nullopt;
      data = data.subspan(kFecHeaderSizePlus2);
    }
  }
  // conv, cmd (push, ack, window probe or answer: 81..84), and the rest of the 24-byte head.
  if (data.size() < 24 || data[4] < 81 || data[4] > 84) return std::nullopt;
  return getU32(data.data());
}

Task<void> acceptStreams(smux::SessionPtr session, Server::Handler handler) {
  for (;;) {
    auto st = co_await session->AcceptStream();
    if (!st) break;
    handler(std::move(*st));
  }
  (void)session->Close();
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(Config config) {
  const bool defaultKey = config.Key.empty() || config.Key == kDefaultKey;
  config.FillDefaults();
  auto block = NewBlock(config);
  if (!block) return Fail(block.error());
  if (auto v = smux::VerifyConfig(SmuxConfig(config)); !v) return Fail(v.error());
  if (defaultKey) {
    log::Warnln("kcptun: the server uses the built-in default key; every user who keeps it shares one key: set \"key\"");
  }
  std::shared_ptr<Server> s(new Server(std::move(config)));
  s->block_ = std::move(*block);
  return s;
}

Task<Result<void>> Server::Serve(std::shared_ptr<NetPacketConn> pc, Handler handler) const {
  co_await QuietCancellation();
  auto peers = std::make_shared<Peers>();
  BlockCryptPtr peek;
  if (block_) {
    auto b = NewBlockCrypt(block_->Kind, block_->Key);
    if (!b) co_return Fail(b.error());
    peek = std::move(*b);
  }
  const auto smuxConfig = SmuxConfig(config_);
  const auto ex = pc->GetExecutor() ? pc->GetExecutor() : DefaultRuntime().executor();
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      // Sessions already running go on until their clients leave; new ones cannot start.
      co_return Fail(r.error());
    }
    auto d = std::span(buf).first(r->first);
    const Addr& from = r->second;
    const std::string key = from.String();
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard lk(peers->mu);
      auto it = peers->map.find(key);
      if (it != peers->map.end()) peer = it->second;
    }
    if (peer) {
      {
        std::lock_guard lk(peer->mu);
        if (peer->queue.size() < kMaxQueued) peer->queue.emplace_back(d.begin(), d.end());
      }
      peer->sig.try_send(error_code{});
      continue;
    }
    auto conv = conversationOf(d, peek.get());
    if (!conv) continue;
    auto o = MakeSessionOptions(config_, block_, *conv);
    if (!o) continue;
    peer = std::make_shared<Peer>(ex);
    peer->queue.emplace_back(d.begin(), d.end());
    {
      std::lock_guard lk(peers->mu);
      peers->map[key] = peer;
    }
    NetConnPtr carrier = NewSession(std::make_unique<PeerConn>(peer, pc, from, peers), from, std::move(*o));
    if (!config_.NoComp) carrier = std::make_unique<CompStream>(std::move(carrier));
    auto session = smux::Server(std::move(carrier), smuxConfig);
    // A session whose multiplexer cannot start is dropped without a word.
    if (!session) continue;
    asio::co_spawn(ex, acceptStreams(std::move(*session), handler), logOnError);
  }
}

}  // namespace lunvo::transport::kcptun
