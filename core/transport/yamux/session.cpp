#include "transport/yamux/session.h"

#include <optional>

#include "common/mux/mux.h"
#include "transport/yamux/frame.h"

namespace lunvo::transport::yamux {

namespace {

using namespace std::chrono_literals;
namespace mux = common::mux;

// How long a stream closed here waits for the peer's end before it is reset.
constexpr auto kCloseGrace = 2s;

mux::Frame control(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  return EncodeFrame(Header{kVersion, type, flags, id, length}, {});
}

// The yamux frames on the toolkit's session: data and window updates carry the stream flags
// (SYN opens, ACK accepts, FIN ends our side, RST abandons), pings are answered, a go-away
// stops new streams.
class Protocol final : public mux::Protocol {
public:
  explicit Protocol(bool client) : client_(client) {}

  Result<void> Feed(std::span<const std::byte> bytes, mux::Session& s) override {
    frames_.clear();
    auto fed = decoder_.Feed(bytes, frames_);
    for (auto& f : frames_) {
      if (auto bad = dispatch(f, s)) return Fail(*bad);
    }
    return fed;
  }
  mux::Frame OpenFrame(uint32_t id) const override { return control(kWindowUpdate, kSYN, id, 0); }
  mux::Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override {
    return EncodeFrame(Header{kVersion, kData, 0, id, 0}, p);
  }
  mux::Frame CreditFrame(uint32_t id, uint64_t increment, uint64_t) const override {
    return control(kWindowUpdate, 0, id, uint32_t(increment));
  }
  std::optional<mux::Frame> AcceptFrame(uint32_t id) const override { return control(kWindowUpdate, kACK, id, 0); }
  // A stream closed while the peer's side was still open: the peer may be waiting for a window
  // this side will never grant again, so it is reset after a grace period unless the session
  // ends first.
  void StreamClosed(mux::Session& s, uint32_t id, bool peerEnded) const override {
    s.SendLater(control(kWindowUpdate, kFIN, id, 0));
    if (!peerEnded) s.SendAfter(kCloseGrace, control(kWindowUpdate, kRST, id, 0));
  }
  std::optional<mux::Frame> GoAwayFrame(bool protocolError) const override {
    return control(kGoAway, 0, 0, protocolError ? kGoAwayProtocolError : kGoAwayNormal);
  }

private:
  // A protocol violation, or nothing.
  std::optional<Error> dispatch(Frame& f, mux::Session& s) {
    const Header& h = f.H;
    if (h.Type == kPing) {
      if (h.Flags & kSYN) s.SendLater(control(kPing, kACK, 0, h.Length));
      return std::nullopt;
    }
    if (h.Type == kGoAway) {
      s.PeerGoAway();
      return std::nullopt;
    }
    if (h.Flags & kSYN) {
      // The peer's ids have the other parity: even from a server, odd from a client.
      if (h.StreamID == 0 || ((h.StreamID & 1) == 1) == client_)
        return Error::New(fmt::format("yamux: invalid stream id {}", h.StreamID));
      switch (s.AddIncoming(h.StreamID)) {
        case mux::Session::Incoming::Added: break;
        case mux::Session::Incoming::Duplicate: return Error::New("yamux: duplicate stream declared");
        case mux::Session::Incoming::Refused: return std::nullopt;
        case mux::Session::Incoming::BacklogFull:
          s.SendLater(control(kWindowUpdate, kRST, h.StreamID, 0));
          return std::nullopt;
      }
    }
    auto st = s.Find(h.StreamID);
    if (!st) {
      // Data for a stream closed here: tell the peer to stop sending.
      if (h.Type == kData && !f.Data.empty() && !(h.Flags & kRST)) s.SendLater(control(kWindowUpdate, kRST, h.StreamID, 0));
      return std::nullopt;
    }
    if (h.Type == kWindowUpdate && h.Length > 0) st->GrantSend(h.Length);
    if (h.Type == kData && !f.Data.empty()) {
      // With FIN, the data and the end arrive together: a close in between would take the
      // stream for one the peer still sends on, and reset it after the grace.
      if (!st->Receive(std::move(f.Data), (h.Flags & kFIN) != 0)) return Error::New("yamux: receive window exceeded");
    } else if (h.Flags & kFIN) {
      st->PeerEnd();
    }
    if (h.Flags & kRST) st->Reset(Error::New("yamux: stream reset"));
    return std::nullopt;
  }

  const bool client_;
  FrameDecoder decoder_;
  std::vector<Frame> frames_;
};

mux::SessionConfig sessionConfig(const Config& c, bool client) {
  mux::SessionConfig m;
  m.FirstId = client ? 1 : 2;
  m.IdsExhausted = "yamux: streams exhausted";
  m.PeerGoneAway = "yamux: remote end is not accepting connections";
  m.AcceptBacklog = c.AcceptBacklog;
  m.FarewellTimeout = 1s;
  m.Stream.Window = kInitialWindow;
  m.Stream.EnforceWindow = true;
  // The window is granted back once half of it was read, and not once the peer ended or reset
  // the stream (it sends nothing more).
  m.Stream.CreditThreshold = kInitialWindow / 2;
  m.Stream.CreditAfterPeerEnd = false;
  m.Stream.SendWindow = kInitialWindow;
  m.Stream.MaxFrameData = c.MaxFrameData;
  m.Stream.WriteAfterPeerEnd = true;
  return m;
}

}  // namespace

struct Session::State {
  std::shared_ptr<mux::Session> mux;
};

SessionPtr newSession(NetConnPtr conn, const Config& config, bool client) {
  auto s = mux::Session::Start(std::move(conn), std::make_unique<Protocol>(client), sessionConfig(config, client));
  return SessionPtr(new Session(std::make_shared<Session::State>(Session::State{std::move(s)})));
}

SessionPtr Client(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, true); }
SessionPtr Server(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, false); }

Session::~Session() { (void)Close(); }

Task<Result<NetConnPtr>> Session::OpenStream() { return s_->mux->Open(); }
Task<Result<NetConnPtr>> Session::AcceptStream() { return s_->mux->Accept(); }

Result<void> Session::Close() {
  s_->mux->Close(errors::ClosedPipe(), true);
  return {};
}

bool Session::IsClosed() const { return s_->mux->IsClosed(); }
bool Session::CanOpen() const { return s_->mux->CanOpen(); }
size_t Session::NumStreams() const { return s_->mux->NumStreams(); }

}  // namespace lunvo::transport::yamux
