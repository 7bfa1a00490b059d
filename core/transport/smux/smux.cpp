#include "transport/smux/smux.h"

#include "common/mux/mux.h"

namespace lunvo::transport::smux {

namespace {

constexpr uint32_t kInitialPeerWindow = 262144;
constexpr size_t kAcceptBacklog = 1024;

uint32_t le32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
void putLe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}

namespace mux = common::mux;

// The smux frames on the toolkit's session: SYN opens, FIN ends a stream (both halves, as the
// protocol has no half-close), PSH carries data, NOP keeps alive, UPD (version 2) tells the
// peer's consumed count and window.
class Protocol final : public mux::Protocol {
public:
  explicit Protocol(const Config& cfg) : cfg_(cfg), version_(uint8_t(cfg.Version)), decoder_(cfg.Version) {}

  Result<void> Feed(std::span<const std::byte> bytes, mux::Session& s) override {
    frames_.clear();
    auto fed = decoder_.Feed(bytes, frames_);
    // The frames completed before a malformed header still count.
    for (auto& f : frames_) dispatch(f, s);
    return fed;
  }
  mux::Frame OpenFrame(uint32_t id) const override { return EncodeFrame(version_, kSYN, id, {}); }
  mux::Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override {
    return EncodeFrame(version_, kPSH, id, p);
  }
  mux::Frame CreditFrame(uint32_t id, uint64_t, uint64_t consumed) const override {
    std::array<std::byte, kUpdSize> upd{};
    putLe32(upd.data(), uint32_t(consumed));
    putLe32(upd.data() + 4, uint32_t(cfg_.MaxStreamBuffer));
    return EncodeFrame(version_, kUPD, id, upd);
  }
  void StreamClosed(mux::Session& s, uint32_t id, bool) const override {
    s.SendLater(EncodeFrame(version_, kFIN, id, {}));
  }
  std::optional<mux::Frame> KeepAliveFrame() const override { return EncodeFrame(version_, kNOP, 0, {}); }

private:
  void dispatch(Frame& f, mux::Session& s) {
    switch (f.Cmd) {
      case kNOP: return;
      // A second SYN for a live id, one past the backlog or after the end is dropped.
      case kSYN: (void)s.AddIncoming(f.StreamID); return;
      default: break;
    }
    auto st = s.Find(f.StreamID);
    if (!st) return;  // a stream already closed here: its data is dropped
    if (f.Cmd == kFIN) {
      st->PeerEnd();
    } else if (f.Cmd == kPSH) {
      (void)st->Receive(std::move(f.Data));
    } else if (f.Cmd == kUPD) {
      st->SetPeerWindow(le32(f.Data.data()), le32(f.Data.data() + 4));
    }
  }

  const Config cfg_;
  const uint8_t version_;
  FrameDecoder decoder_;
  std::vector<Frame> frames_;
};

mux::SessionConfig sessionConfig(const Config& c, bool client) {
  mux::SessionConfig m;
  // Ids are counted up before use: 3, 5, ... from a client, 2, 4, ... from a server.
  m.FirstId = client ? 3 : 2;
  m.IdsExhausted = "smux: stream id overflows, should start a new connection";
  m.AcceptBacklog = kAcceptBacklog;
  // Both versions count the receive buffer; version 1 has nothing else to hold the peer back.
  m.ReceiveCap = c.MaxReceiveBuffer;
  if (!c.KeepAliveDisabled) {
    m.KeepAliveInterval = c.KeepAliveInterval;
    m.KeepAliveTimeout = c.KeepAliveTimeout;
  }
  m.KeepAliveTimeoutError = "smux: keep-alive timeout";
  m.Stream.MaxFrameData = size_t(c.MaxFrameSize);
  // A FIN ends the stream: reads drain, then end of stream (even once the session ended), and
  // writes fail.
  m.Stream.PeerEndBeforeClose = true;
  if (c.Version == 2) {
    m.Stream.Window = uint32_t(c.MaxStreamBuffer);
    // The first read, and then every half window consumed, tells the peer.
    m.Stream.CreditThreshold = uint32_t(c.MaxStreamBuffer / 2);
    m.Stream.CreditFirstRead = true;
    m.Stream.SendWindow = kInitialPeerWindow;
  }
  return m;
}

}  // namespace

struct Session::State {
  std::shared_ptr<mux::Session> mux;
};

Result<SessionPtr> newSession(NetConnPtr conn, const Config& config, bool client) {
  if (auto v = VerifyConfig(config); !v) {
    (void)conn->Close();
    return Fail(v.error());
  }
  auto s = mux::Session::Start(std::move(conn), std::make_unique<Protocol>(config), sessionConfig(config, client));
  return SessionPtr(new Session(std::make_shared<Session::State>(Session::State{std::move(s)})));
}

Result<SessionPtr> Client(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, true); }
Result<SessionPtr> Server(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, false); }

// The receive loop holds its own reference to the state, so letting go of the session would not
// stop it; closing does.
Session::~Session() { (void)Close(); }

Task<Result<NetConnPtr>> Session::OpenStream() { return s_->mux->Open(); }
Task<Result<NetConnPtr>> Session::AcceptStream() { return s_->mux->Accept(); }

Result<void> Session::Close() {
  s_->mux->Close(errors::ClosedPipe(), false);
  return {};
}

bool Session::IsClosed() const { return s_->mux->IsClosed(); }
size_t Session::NumStreams() const { return s_->mux->NumStreams(); }
int64_t Session::Buffered() const { return s_->mux->Buffered(); }
Addr Session::LocalAddr() const { return s_->mux->LocalAddr(); }
Addr Session::RemoteAddr() const { return s_->mux->RemoteAddr(); }

}  // namespace lunvo::transport::smux
