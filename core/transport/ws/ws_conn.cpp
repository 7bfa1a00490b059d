#include "transport/ws/ws_conn.h"

#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "common/net/helpers.h"
#include "common/net/read_full.h"
#include "common/pool/alloc.h"

namespace lunvo::transport::ws {

namespace {
uint32_t rotateKey(uint32_t key, uint64_t offset) {
  const unsigned s = unsigned(offset % 4) * 8;
  return s == 0 ? key : (key >> s) | (key << (32 - s));
}
}  // namespace

const void* WsClosedTag() {
  static const char tag = 0;
  return &tag;
}

int WsCloseCode(const Error& e) {
  Error f = e.FindTag(WsClosedTag());
  if (!f || !f.Detail()) return -1;
  return *static_cast<const int*>(f.Detail().get());
}

WebsocketConn::WebsocketConn(NetConnPtr&& inner, WsSide side)
    : WrappedConn(std::shared_ptr<NetConn>(std::move(inner))), side_(side), write_mu_(std::make_unique<AsyncMutex>(inner_->GetExecutor())) {}

WebsocketConn::~WebsocketConn() { (void)Close(); }

uint32_t WebsocketConn::newKey() {
  uint32_t k = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&k), sizeof k);
  return k;
}

Task<Result<void>> WebsocketConn::lockWrite() {
  co_await QuietCancellation();
  const bool locked = co_await write_mu_->Lock();
  if (!locked) co_return std::unexpected(closed_ ? errors::NetClosed() : errors::Canceled());
  co_return Result<void>{};
}

void WebsocketConn::unlockWrite() { write_mu_->Unlock(); }

Task<Result<void>> WebsocketConn::sendFrame(uint8_t opcode, std::span<const std::byte> payload) {
  FrameHeader h;
  h.opcode = opcode;
  h.length = payload.size();
  h.masked = side_ == WsSide::kClient;
  if (h.masked) h.key = newKey();
  const size_t hs = HeaderSize(h.length, h.masked);
  const size_t total = hs + payload.size();
  // A pooled block for ordinary frames, the heap for very large ones.
  pool::Region region;
  std::vector<std::byte> big;
  std::byte* out;
  if (total <= 65536) {
    region = pool::Get(total);
    out = region.data();
  } else {
    big.resize(total);
    out = big.data();
  }
  EncodeHeader(std::span(out, hs), h);
  if (!payload.empty()) std::memcpy(out + hs, payload.data(), payload.size());
  if (h.masked) common::net::MaskWebSocket(h.key, std::span(out + hs, payload.size()));
  if (auto l = co_await lockWrite(); !l) co_return std::unexpected(l.error());
  auto w = co_await inner_->Write(std::span<const std::byte>(out, total));
  unlockWrite();
  if (!w) co_return std::unexpected(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> WebsocketConn::Write(std::span<const std::byte> b) {
  if (closed_) co_return std::unexpected(errors::NetClosed());
  auto r = co_await sendFrame(kOpBinary, b);
  if (!r) co_return std::unexpected(r.error());
  co_return b.size();
}

Task<Result<void>> WebsocketConn::WriteBuffer(buf::Buffer&& b) {
  buf::Buffer owned = std::move(b);
  if (closed_) co_return std::unexpected(errors::NetClosed());
  FrameHeader h;
  h.length = owned.Len();
  h.masked = side_ == WsSide::kClient;
  const size_t hs = HeaderSize(h.length, h.masked);
  if (owned.FrontHeadroom() < hs) {
    auto r = co_await sendFrame(kOpBinary, owned.Bytes());
    co_return r;
  }
  if (h.masked) {
    h.key = newKey();
    common::net::MaskWebSocket(h.key, owned.Bytes());
  }
  EncodeHeader(owned.ExtendHeader(hs), h);
  if (auto l = co_await lockWrite(); !l) co_return std::unexpected(l.error());
  auto w = co_await inner_->Write(owned.Bytes());
  unlockWrite();
  if (!w) co_return std::unexpected(w.error());
  co_return Result<void>{};
}

Task<Result<void>> WebsocketConn::fillSome() {
  if (rbuf_.empty()) rbuf_.resize(kReadAhead);
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto n = co_await inner_->Read(std::span(rbuf_).subspan(rend_));
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) co_return std::unexpected(errors::EOF_());
  rend_ += *n;
  co_return Result<void>{};
}

Task<Result<void>> WebsocketConn::fillTo(size_t n) {
  while (buffered() < n) {
    const bool none = buffered() == 0;
    if (auto f = co_await fillSome(); !f) {
      co_return std::unexpected(!none && f.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : f.error());
    }
  }
  co_return Result<void>{};
}

Task<Result<void>> WebsocketConn::handleControl(const FrameHeader& h) {
  // Read calls this only with the whole frame in the read-ahead buffer.
  std::array<std::byte, kMaxControlPayload> payload{};
  auto body = std::span(payload).first(h.length);
  std::memcpy(body.data(), rbuf_.data() + rpos_, body.size());
  rpos_ += body.size();
  if (h.masked) common::net::MaskWebSocket(h.key, body);
  switch (h.opcode) {
    case kOpPing:
      co_return co_await sendFrame(kOpPong, body);
    case kOpPong:
      co_return Result<void>{};
    default: {  // close
      int code = 1005;
      std::string reason;
      if (body.size() == 1) co_return std::unexpected(Error::New("websocket: invalid close frame"));
      if (body.size() >= 2) {
        code = (int(uint8_t(body[0])) << 8) | uint8_t(body[1]);
        reason.assign(reinterpret_cast<const char*>(body.data()) + 2, body.size() - 2);
      }
      // Answer with the same status, as RFC 6455 5.5.1 asks; the answer's outcome changes nothing.
      std::array<std::byte, 2> echo{std::byte(code >> 8), std::byte(code)};
      if (code != 1005) {
        (void)co_await sendFrame(kOpClose, echo);
      } else {
        (void)co_await sendFrame(kOpClose, {});
      }
      co_return std::unexpected(Error::Tagged(fmt::format("websocket closed: {} {}", code, reason), WsClosedTag(),
                                              errors::EOF_(), std::make_shared<const int>(code)));
    }
  }
}

Task<Result<size_t>> WebsocketConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  size_t produced = 0;
  for (;;) {
    // Kept in a member, so a read that fails inside the payload skips the rest on the next call.
    while (skip_ > 0) {
      if (buffered() == 0) {
        if (auto f = co_await fillSome(); !f) {
          co_return std::unexpected(f.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : f.error());
        }
      }
      const size_t n = size_t(std::min<uint64_t>(skip_, buffered()));
      rpos_ += n;
      skip_ -= n;
    }
    if (remain_ > 0) {
      if (buffered() == 0) {
        if (produced > 0) co_return produced;
        if (auto f = co_await fillSome(); !f) {
          co_return std::unexpected(f.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : f.error());
        }
      }
      const size_t n = size_t(std::min<uint64_t>({b.size() - produced, remain_, buffered()}));
      auto dst = b.subspan(produced, n);
      std::memcpy(dst.data(), rbuf_.data() + rpos_, n);
      if (cur_.masked) common::net::MaskWebSocket(rotateKey(cur_.key, offset_), dst);
      rpos_ += n;
      remain_ -= n;
      offset_ += n;
      produced += n;
      if (produced == b.size()) co_return produced;
      continue;
    }
    if (produced > 0) {
      // Go on to the next frame only when it needs no wait and cannot fail: its header and a
      // first payload byte are already here, the header is sound, and the frame carries data
      // for the caller. Control frames, frames to skip and broken headers wait for the next
      // call, so the bytes already handed out are reported and a fault shows on its own.
      if (buffered() < 2) co_return produced;
      const auto* p = rbuf_.data() + rpos_;
      const size_t rest = HeaderRest(p[0], p[1]);
      if (buffered() < 2 + rest + 1) co_return produced;
      auto next = DecodeHeader(std::span(p, 2 + rest), side_ == WsSide::kServer);
      if (!next || (next->opcode & 0x08) || (next->opcode == kOpContinuation && !in_message_)) co_return produced;
    }
    // A header, and a control frame with its payload, are taken from the buffer only once
    // they are whole there: a read that fails or is cancelled while waiting for the rest
    // (which moves no byte) leaves them for the next call, and the stream stays in step.
    if (auto f = co_await fillTo(2); !f) co_return std::unexpected(f.error());
    const size_t rest = HeaderRest(rbuf_[rpos_], rbuf_[rpos_ + 1]);
    if (auto f = co_await fillTo(2 + rest); !f) co_return std::unexpected(f.error());
    auto h = DecodeHeader(std::span(rbuf_).subspan(rpos_, 2 + rest), side_ == WsSide::kServer);
    if (!h) co_return std::unexpected(h.error());
    if (h->opcode & 0x08) {
      if (auto f = co_await fillTo(2 + rest + size_t(h->length)); !f) co_return std::unexpected(f.error());
      rpos_ += 2 + rest;
      if (auto r = co_await handleControl(*h); !r) co_return std::unexpected(r.error());
      continue;
    }
    rpos_ += 2 + rest;
    const bool data = h->opcode != kOpContinuation || in_message_;
    if (h->opcode != kOpContinuation) in_message_ = !h->fin;
    else if (h->fin) in_message_ = false;
    cur_ = *h;
    remain_ = h->length;
    offset_ = 0;
    if (!data) {
      // A continuation with no message begun carries nothing for us: its payload is skipped.
      skip_ = remain_;
      remain_ = 0;
    }
  }
}

Result<void> WebsocketConn::Close() {
  if (closed_.exchange(true)) return {};
  auto ex = inner_->GetExecutor();
  // The close frame goes out only when no write is under way (a frame is never cut in two).
  const bool idle = ex && write_mu_->TryLock();
  if (!idle) {
    write_mu_->Close();
    return inner_->Close();
  }
  write_mu_->Close();
  FrameHeader h;
  h.opcode = kOpClose;
  h.length = 2;
  h.masked = side_ == WsSide::kClient;
  if (h.masked) h.key = newKey();
  std::vector<std::byte> frame(HeaderSize(2, h.masked) + 2);
  const size_t hs = EncodeHeader(frame, h);
  frame[hs] = std::byte{0x03};
  frame[hs + 1] = std::byte{0xE8};
  if (h.masked) common::net::MaskWebSocket(h.key, std::span(frame).subspan(hs));
  common::net::SendLastThenClose(inner_, std::move(frame), std::chrono::seconds(5));
  return {};
}

}  // namespace lunvo::transport::ws
