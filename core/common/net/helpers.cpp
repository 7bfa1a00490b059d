/*
 * Supplies the pieces that handshake and transport code put around a connection. The adapters take
 * ownership of the connection they are given and add working deadlines, a lifetime reference or a
 * stream face over packets. Tying a handshake to a context is a two-step protocol: the setup
 * registers a close, and the returned function must run before conn is destroyed, with one shared
 * atomic deciding who closes. The WebSocket functions are plain computations on their arguments.
 */
#include "common/net/helpers.h"

#include <openssl/sha.h>

#include <atomic>
#include <cstring>

#include "common/base/base64.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/forwarding_conn.h"
#include "common/net/packet/packet.h"

namespace lunvo::common::net {

bool NeedHandshake(NetConn& conn) {
  auto* n = FindInChain<HandshakeNeeder>(&conn);
  return n && n->NeedHandshake();
}

FinishFn SetupContextForConn(const Context& ctx, NetConn& conn) {
  // Who closes conn for the ended context: the queued task, or finish when it gets there first
  // (the task may be queued behind the very io thread finish runs on). Only the claimant
  // touches conn, so conn may go once finish has returned.
  enum : int { kPending, kTaskClosing, kClosed, kTakenByFinish };
  auto state = std::make_shared<std::atomic<int>>(kPending);
  auto stop = ctx.AfterFunc([&conn, state] {
    int expected = kPending;
    if (!state->compare_exchange_strong(expected, kTaskClosing)) return;
    (void)conn.Close();
    // Stored only once Close has returned, because finish takes kClosed as leave to return and its
    // caller may then destroy conn. The atomic is shared, so notifying stays valid even if finish
    // has already gone.
    state->store(kClosed);
    state->notify_all();
  });
  return [ctx, stop = std::move(stop), state, &conn](Error* slot) {
    if (stop()) return;  // ctx had not ended: the handshake's own result stands
    // A context that can never end (Background) registered nothing: nothing will close conn.
    if (!ctx.Err()) return;
    int expected = kPending;
    // A failed exchange means the task has claimed conn. If it has already reached kClosed, the
    // loop below ends at its first load.
    if (state->compare_exchange_strong(expected, kTakenByFinish)) {
      (void)conn.Close();
    } else {
      // The task is closing conn on another thread right now: a short wait.
      for (int v = state->load(); v == kTaskClosing; v = state->load()) state->wait(v);
    }
    // A null slot is allowed: conn is still settled, only the error goes unreported.
    if (Error e = ctx.Err(); e && slot) *slot = e;
  };
}

NetConnPtr NewDeadlineConn(NetConnPtr&& conn) {
  for (NetConn* r = conn.get(); r;) {
    if (dynamic_cast<deadline::PipeEnd*>(r) || dynamic_cast<deadline::Conn*>(r)) return std::move(conn);
    // A layer that must see the reads itself hides any deadline support beneath it, so the search
    // ends there and a wrapper is added on top.
    if (!r->ReaderReplaceable()) break;
    r = r->Upstream();
  }
  return std::make_unique<deadline::Conn>(std::move(conn));
}

namespace {

class RefConn final : public ForwardingConn {
public:
  RefConn(NetConnPtr&& inner, std::shared_ptr<const void> ref) : ForwardingConn(std::move(inner)), ref_(std::move(ref)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // The copy sits in the coroutine frame, so what ref guards lives until this call ends, even if
    // the layer drops its own reference meanwhile.
    auto keep = ref_;
    co_return co_await inner_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto keep = ref_;
    co_return co_await inner_->Write(b);
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    auto keep = ref_;
    co_return co_await inner_->ReadBuffer(b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override {
    auto keep = ref_;
    // b refers to the caller's buffer, which may be gone after a suspension, so its contents move
    // into the frame first.
    buf::Buffer owned = std::move(b);
    co_return co_await inner_->WriteBuffer(std::move(owned));
  }
  // Bytes pass through unchanged both ways, which also lets NewDeadlineConn look through this
  // layer.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

private:
  std::shared_ptr<const void> ref_;
};

class BindPacketConn final : public NetConn {
public:
  BindPacketConn(NetPacketConnPtr&& pc, Addr remote) : pc_(std::move(pc)), remote_(std::move(remote)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto r = co_await pc_->ReadFrom(b);
    if (!r) co_return std::unexpected(r.error());
    co_return r->first;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return pc_->WriteTo(b, remote_); }
  Result<void> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override {
    Addr a = pc_->LocalAddr();
    if (a.IsValid()) return a;
    return Addr::Udp(AddrPort(IpAddr::V4(std::array<uint8_t, 4>{0, 0, 0, 0}), 0));
  }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }

private:
  NetPacketConnPtr pc_;
  Addr remote_;
};

}  // namespace

NetConnPtr NewRefConn(NetConnPtr&& conn, std::shared_ptr<const void> ref) {
  return std::make_unique<RefConn>(std::move(conn), std::move(ref));
}

NetConnPtr NewBindPacketConn(NetPacketConnPtr&& pc, Addr remote) {
  return std::make_unique<BindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(remote));
}

Addr NewCustomAddr(std::string network, std::string text, std::shared_ptr<const Addr> raw) {
  return Addr::Text(std::move(network), std::move(text)).WithRaw(std::move(raw));
}

// Each wide step consumes a multiple of four bytes, so the next one starts at key octet 0 again
// and the key needs no turning until the tail. For 251 bytes the steps are 128, 64, 32, 16 and 8,
// leaving 3 for the byte loop.
void MaskWebSocket(uint32_t key, std::span<std::byte> payload) {
  std::byte* p = payload.data();
  size_t n = payload.size();
  auto xorWords = [&p, &n](uint64_t w, size_t words) {
    for (size_t i = 0; i < words; ++i) {
      uint64_t v;
      // Copying through memcpy lets the payload start at any alignment.
      std::memcpy(&v, p + i * 8, 8);
      v ^= w;
      std::memcpy(p + i * 8, &v, 8);
    }
    p += words * 8;
    n -= words * 8;
  };
  if (n >= 8) {
    // Little-endian memory order puts key octet i at byte i of each half.
    uint64_t w = uint64_t(key) | (uint64_t(key) << 32);
    while (n >= 128) xorWords(w, 16);
    // Fewer than 128 bytes remain, so each block size runs at most once.
    for (size_t block : {64u, 32u, 16u, 8u}) {
      while (n >= block) xorWords(w, block / 8);
    }
  }
  while (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v ^= key;
    std::memcpy(p, &v, 4);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) {
    *p ^= std::byte(key & 0xff);
    // Turns the next octet into the lowest: 0x44332211 becomes 0x11443322.
    key = (key >> 8) | (key << 24);
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The 60 bytes are 24 of key and 36 of GUID, without its terminating zero. A shorter key leaves
  // zero bytes before the GUID.
  unsigned char block[60] = {};
  std::memcpy(block, key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(block + 24, kGuid, 36);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(block, sizeof block, digest);
  return EncodeBase64(std::span<const uint8_t>(digest, SHA_DIGEST_LENGTH));
}

namespace {
// Both parameters are taken by value so the frame owns them during the write. The write's result
// is ignored, so a failed write still leads to Close.
Task<void> sendLastThenClose(std::shared_ptr<NetConn> conn, std::vector<std::byte> last) {
  co_await QuietCancellation();
  (void)co_await conn->Write(last);
  (void)conn->Close();
}
}  // namespace

void SendLastThenClose(std::shared_ptr<NetConn> conn, std::vector<std::byte> last,
                       std::chrono::steady_clock::duration within) {
  (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + within);
  // Fetched first because conn is moved from in the next call, whose arguments have no fixed
  // evaluation order.
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, sendLastThenClose(std::move(conn), std::move(last)), logOnError);
}

}  // namespace lunvo::common::net
