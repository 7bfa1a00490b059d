#include "transport/sudoku/multiplex/session.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/base/stream_conn.h"
#include "common/mux/mux.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/multiplex/frame.h"

namespace lunvo::transport::sudoku::multiplex {

namespace mux = common::mux;

namespace {

mux::Frame encode(uint8_t type, uint32_t id, std::span<const std::byte> payload) {
  // Header and payload in one buffer, so one carrier write: a record layer below then seals one
  // record per frame.
  mux::Frame f(kFrameHeaderSize + payload.size());
  const auto hdr = EncodeFrameHeader({type, id, static_cast<uint32_t>(payload.size())});
  std::memcpy(f.data(), hdr.data(), hdr.size());
  if (!payload.empty()) std::memcpy(f.data() + kFrameHeaderSize, payload.data(), payload.size());
  return f;
}

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The frames of the protocol (frame.h) and what each received one does to the session.
class Protocol final : public mux::Protocol {
public:
  explicit Protocol(bool client) : client_(client) {}

  Result<void> Feed(std::span<const std::byte> bytes, mux::Session& s) override {
    if (partial_.empty()) {
      auto used = feedFrames(bytes, s);
      if (!used) return Fail(used.error());
      partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*used), bytes.end());
      return {};
    }
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
    auto used = feedFrames(partial_, s);
    if (!used) return Fail(used.error());
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(*used));
    return {};
  }

  mux::Frame OpenFrame(uint32_t id) const override { return encode(kFrameOpen, id, {}); }
  Result<mux::Frame> OpenFrameWithPayload(uint32_t id, std::span<const std::byte> payload) const override {
    if (payload.size() > kMaxFramePayload) return Failf("mux payload too large: {}", payload.size());
    return encode(kFrameOpen, id, payload);
  }
  mux::Frame DataFrame(uint32_t id, std::span<const std::byte> payload) const override {
    return encode(kFrameData, id, payload);
  }
  // A stream the peer ended (close or reset) has left the table, so this runs for streams
  // closed here only.
  void StreamClosed(mux::Session& s, uint32_t id, bool /*peerEnded*/) const override {
    s.SendLater(encode(kFrameClose, id, {}));
  }
  // A reset always goes out with the close that follows it, in one write.
  mux::Frame ResetFrame(uint32_t id, std::string_view reason) const override {
    if (reason.empty()) reason = "reset";
    auto f = encode(kFrameReset, id, bytesOf(reason));
    const auto c = encode(kFrameClose, id, {});
    f.insert(f.end(), c.begin(), c.end());
    return f;
  }

private:
  // Applies every whole frame at the front of b: the bytes used, or the error that ends the
  // session. A length over the limit is judged from the header alone; the type once the frame's
  // payload is in.
  Result<size_t> feedFrames(std::span<const std::byte> b, mux::Session& s) {
    size_t off = 0;
    while (b.size() - off >= kFrameHeaderSize) {
      const auto* h = reinterpret_cast<const uint8_t*>(b.data() + off);
      auto fh = ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize>(h, kFrameHeaderSize));
      if (!fh) return Fail(fh.error());
      if (b.size() - off - kFrameHeaderSize < fh->length) break;
      const auto payload = b.subspan(off + kFrameHeaderSize, fh->length);
      off += kFrameHeaderSize + fh->length;
      auto applied = apply(*fh, payload, s);
      if (!applied) return Fail(applied.error());
    }
    return off;
  }

  Result<void> apply(const FrameHeader& h, std::span<const std::byte> payload, mux::Session& s) {
    switch (h.type) {
      case kFrameOpen: {
        if (client_) return refuse(s, h.id, "unexpected open");
        if (h.id == 0) return refuse(s, h.id, "invalid stream id");
        switch (s.AddIncoming(h.id, mux::Frame(payload.begin(), payload.end()))) {
          case mux::Session::Incoming::Added:
          case mux::Session::Incoming::Refused: return {};
          case mux::Session::Incoming::Duplicate: return refuse(s, h.id, "stream already exists");
          case mux::Session::Incoming::BacklogFull: return refuse(s, h.id, kMuxResetPendingOpens);
        }
        return {};
      }
      case kFrameData:
        if (auto st = s.Find(h.id)) st->ReceiveCapped(mux::Frame(payload.begin(), payload.end()));
        return {};
      // Out of the table before its reads can end: a close here that follows the end it read
      // then sends nothing.
      case kFrameClose:
        if (auto st = s.Find(h.id)) {
          s.Forget(h.id);
          st->PeerEnd();
        }
        return {};
      case kFrameReset:
        if (auto st = s.Find(h.id)) {
          s.Forget(h.id);
          st->Reset(Error::New(ResetReason(payload)));
        }
        return {};
      default: return Fail(fmt::format("unknown mux frame type: {}", h.type));
    }
  }

  // An open that does not become a stream: the reset goes out from a task of its own, so the
  // reader task never waits on the writer.
  Result<void> refuse(mux::Session& s, uint32_t id, std::string_view reason) const {
    s.SendLater(ResetFrame(id, reason));
    return {};
  }

  const bool client_;
  std::vector<std::byte> partial_;  // the start of a frame not yet whole
};

// A stream of the protocol: the toolkit's stream, with the whole close for either half (the
// protocol has no half-close), writes that tell how much went out before a failure, and no
// addresses of its own.
class Stream final : public WrappedConn<NetConnPtr>, public WriteCloser, public ReadCloser {
public:
  explicit Stream(NetConnPtr inner) : WrappedConn(std::move(inner)) {}
  ~Stream() override = default;

  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    size_t sent = 0;
    while (sent < b.size()) {
      const size_t n = std::min(b.size() - sent, kMaxDataFrame);
      auto w = co_await inner_->Write(b.subspan(sent, n));
      if (!w) co_return Fail(errors::WithMoved(w.error(), sent));
      sent += n;
    }
    co_return sent;
  }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override { return Close(); }
  Result<void> CloseRead() override { return Close(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
};

NetConnPtr wrapStream(NetConnPtr s) { return std::make_unique<Stream>(std::move(s)); }

mux::SessionConfig config() {
  mux::SessionConfig c;
  // The client numbers its streams 1, 2, ... and starts again at 1 after the last 32-bit id.
  c.FirstId = 1;
  c.IdStep = 1;
  c.LastId = 0xffffffffu;
  c.IdsWrap = true;
  c.AcceptBacklog = kMuxMaxPendingOpens;
  // No flow control: what the peer makes us hold is capped by resetting the stream that passes
  // a cap, never by stopping the reader.
  c.ReceiveCap = 0;
  c.SessionResetCap = static_cast<int64_t>(kMuxMaxSessionBuffered);
  c.SessionResetCapError = std::string(kMuxResetSessionBuffer);
  c.Stream.ResetCap = kMuxMaxStreamBuffered;
  c.Stream.ResetCapError = std::string(kMuxResetStreamBuffer);
  c.Stream.MaxFrameData = kMaxDataFrame;
  return c;
}

}  // namespace

struct Session::State {
  std::shared_ptr<mux::Session> mux;
  bool client = false;
};

namespace {

Result<SessionPtr> newSession(NetConnPtr conn, bool client) {
  if (!conn) return Fail("nil conn");
  auto state = std::make_shared<Session::State>();
  state->client = client;
  state->mux = mux::Session::Start(std::move(conn), std::make_unique<Protocol>(client), config());
  return std::make_shared<Session>(std::move(state));
}

}  // namespace

Result<SessionPtr> NewClientSession(NetConnPtr conn) { return newSession(std::move(conn), true); }
Result<SessionPtr> NewServerSession(NetConnPtr conn) { return newSession(std::move(conn), false); }

Session::~Session() { Close(); }

Task<Result<NetConnPtr>> Session::OpenStream(std::span<const uint8_t> payload) {
  // The session's own error when it has ended already; any later failure is the open's.
  if (s_->mux->IsClosed()) co_return Fail(s_->mux->CloseError());
  auto s = co_await s_->mux->Open(std::as_bytes(payload));
  if (!s) co_return Fail(Errorf("mux open failed: %w", s.error()));
  co_return wrapStream(std::move(*s));
}

Task<Result<AcceptedStream>> Session::AcceptStream() {
  if (s_->client) co_return Fail("accept is not supported on client sessions");
  auto a = co_await s_->mux->AcceptWithPayload();
  if (!a) co_return Fail(a.error());
  const auto* p = reinterpret_cast<const uint8_t*>(a->Payload.data());
  co_return AcceptedStream{wrapStream(std::move(a->Conn)), std::vector<uint8_t>(p, p + a->Payload.size())};
}

bool Session::IsClosed() const { return s_->mux->IsClosed(); }

void Session::Close() { s_->mux->Close(errors::ClosedPipe(), false); }

Error Session::CloseError() const { return s_->mux->IsClosed() ? s_->mux->CloseError() : Error{}; }

size_t Session::NumStreams() const { return s_->mux->NumStreams(); }

size_t Session::Buffered() const { return static_cast<size_t>(s_->mux->Buffered()); }

size_t Session::PendingOpens() const { return s_->mux->PendingAccepts(); }

}  // namespace lunvo::transport::sudoku::multiplex
