#include "transport/v2rayplugin/websocket.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/base/async.h"
#include "common/base/base64.h"
#include "common/base/async_lock.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"
#include "component/http/response_head.h"
#include "component/http/url.h"
#include "transport/v2rayplugin/read_ahead.h"
#include "transport/ws/ws_client.h"
#include "transport/ws/ws_frame.h"

namespace lunvo::transport::v2rayplugin {

namespace {

constexpr size_t kHeadLimit = 4096;
constexpr size_t kMaxFramePayload = 1 << 16;  // what one write of ours puts in a frame

// One final masked client frame with opcode op around payload.
std::vector<std::byte> clientFrame(uint8_t op, std::span<const std::byte> payload) {
  ws::FrameHeader h;
  h.opcode = op;
  h.masked = true;
  h.length = payload.size();
  RAND_bytes(reinterpret_cast<unsigned char*>(&h.key), sizeof h.key);
  std::vector<std::byte> f(ws::HeaderSize(h.length, true) + payload.size());
  const size_t at = ws::EncodeHeader(f, h);
  std::copy(payload.begin(), payload.end(), f.begin() + ptrdiff_t(at));
  common::net::MaskWebSocket(h.key, std::span(f).subspan(at));
  return f;
}

class wsConn final : public common::net::SharedForwardingConn {
public:
  wsConn(NetConnPtr&& c, readAhead&& ra, bool framed)
      : BasicForwardingConn(std::move(c)), in_(std::move(ra)), framed_(framed),
        writeMu_(std::make_unique<AsyncMutex>(inner_->GetExecutor())) {}
  ~wsConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    if (!framed_) {
      if (in_.buffered()) co_return in_.take(b);
      co_return co_await inner_->Read(b);
    }
    while (remain_ == 0) {
      if (auto r = co_await nextFrame(); !r) co_return Fail(r.error());
    }
    size_t n = 0;
    const size_t want = size_t(std::min<uint64_t>(b.size(), remain_));
    if (in_.buffered()) {
      n = in_.take(b.first(want));
    } else {
      auto r = co_await inner_->Read(b.first(want));
      if (!r) co_return Fail(r.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.error());
      if (*r == 0) co_return Fail(errors::UnexpectedEOF());
      n = *r;
    }
    remain_ -= n;
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_ || closeSent_) co_return Fail(errors::NetClosed());
    if (!framed_) co_return co_await inner_->Write(b);
    size_t done = 0;
    do {
      const size_t n = std::min(kMaxFramePayload, b.size() - done);
      if (auto w = co_await sendFrame(ws::kOpBinary, b.subspan(done, n)); !w) co_return Fail(w.error());
      done += n;
    } while (done < b.size());
    co_return b.size();
  }

  // Sends a close frame (status 1000) under a 5 s write deadline when no write is under way,
  // then closes the stream below; a write under way would have its frame cut in two, so then
  // the stream closes at once.
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    auto ex = inner_->GetExecutor();
    const bool idle = framed_ && ex && writeMu_->TryLock();
    writeMu_->Close();
    // A close frame already went out in answer to the peer's: the stream just ends.
    if (!idle || closeSent_.exchange(true)) return inner_->Close();
    const std::array<std::byte, 2> status{std::byte{0x03}, std::byte{0xE8}};
    auto frame = clientFrame(ws::kOpClose, status);
    common::net::SendLastThenClose(inner_, std::move(frame), std::chrono::seconds(5));
    return {};
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  // The caller's writes and the reader's pongs take turns through the lock, so frames never
  // interleave.
  Task<Result<void>> sendFrame(uint8_t op, std::span<const std::byte> payload) {
    auto f = clientFrame(op, payload);
    if (!writeMu_->TryLock()) {  // a free lock is taken without a hop
      co_await QuietCancellation();
      const bool locked = co_await writeMu_->Lock();
      if (!locked) co_return Fail(closed_ ? errors::NetClosed() : errors::Canceled());
    }
    auto w = co_await inner_->Write(f);
    writeMu_->Unlock();
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  // Takes the next frame's header (and a control frame whole) from the stream; the codec checks
  // it as a client must (server frames unmasked, control frames final and short).
  Task<Result<void>> nextFrame() {
    if (auto r = co_await in_.fill(*inner_, 2); !r) co_return Fail(r.error());
    const size_t need = 2 + ws::HeaderRest(in_.avail()[0], in_.avail()[1]);
    if (auto r = co_await in_.fill(*inner_, need); !r) co_return Fail(r.error());
    auto h = ws::DecodeHeader(in_.avail().first(need), false);
    if (!h) co_return Fail(h.error());
    if (h->opcode & 0x08) {
      // Taken whole or not at all: a read that fails while the payload is on its way (which
      // moves no byte) leaves the frame for the next call, and the stream stays in step.
      if (auto r = co_await in_.fill(*inner_, need + size_t(h->length)); !r) co_return Fail(r.error());
      std::array<std::byte, ws::kMaxControlPayload> payload{};
      auto body = std::span(payload).first(size_t(h->length));
      std::memcpy(body.data(), in_.avail().data() + need, body.size());
      in_.consume(need + body.size());
      if (h->opcode == ws::kOpClose) {
        // The peer closed the stream: answered with a close frame carrying its status, once,
        // as RFC 6455 asks of the side that has not sent one; no data frame follows it.
        auto status = body.size() >= 2 ? body.first(2) : body.first(0);
        if (!closeSent_.exchange(true)) (void)co_await sendFrame(ws::kOpClose, status);
        co_return Fail(errors::EOF_());
      }
      // A ping is answered with its payload; a pong carries no data for us.
      if (h->opcode == ws::kOpPing) co_return co_await sendFrame(ws::kOpPong, body);
      co_return Result<void>{};
    }
    in_.consume(need);
    remain_ = h->length;
    co_return Result<void>{};
  }

  readAhead in_;
  bool framed_;
  uint64_t remain_ = 0;
  std::unique_ptr<AsyncMutex> writeMu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeSent_{false};  // our close frame went out (or is on its way)
};

}  // namespace

Task<Result<NetConnPtr>> DialWebsocket(NetConnPtr conn, WebsocketOption o) {
  std::array<std::byte, 16> k{};
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), int(k.size()));
  const std::string key = EncodeBase64(k);
  std::string req = "GET " + (o.Path.empty() ? std::string("/") : component::http::RequestTarget(o.Path)) + " HTTP/1.1\r\n";
  bool hostGiven = false;
  for (const auto& [name, value] : o.Headers) {
    hostGiven |= name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
                   return std::tolower(a) == b;
                 });
  }
  if (!hostGiven) req += "Host: " + o.Host + "\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : o.Headers) req += name + ": " + value + "\r\n";
  req += "\r\n";
  if (auto w = co_await conn->Write(std::as_bytes(std::span(req))); !w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  component::http::ResponseHeadReader reader(kHeadLimit);
  if (auto r = co_await reader.Read(*conn); !r) {
    (void)conn->Close();
    const auto f = component::http::FaultOf(r.error());
    if (!f) co_return Fail(r.error());
    if (f->fault == component::http::HeadFault::TooLarge) co_return Fail("websocket: answer head too large");
    co_return Failf("websocket: unexpected answer: {}", f->status_line);
  }
  const auto& head = reader.Head();
  if (head.StatusCode != 101) {
    (void)conn->Close();
    co_return Failf("websocket: unexpected answer: {}", head.StatusLine);
  }
  if (!o.HttpUpgrade && head.Get("Sec-WebSocket-Accept") != common::net::GetWebSocketSecAccept(key)) {
    (void)conn->Close();
    co_return Fail("websocket: wrong Sec-WebSocket-Accept");
  }
  // What came after the head is the first of the stream.
  readAhead in(2 * kMaxFramePayload);
  const auto rest = reader.Rest();
  std::memcpy(in.buf_.data(), rest.data(), rest.size());
  in.end_ = rest.size();
  co_return NetConnPtr(std::make_unique<wsConn>(std::move(conn), std::move(in), !o.HttpUpgrade));
}

}  // namespace lunvo::transport::v2rayplugin
