/*
 * Dials a relay server, sends it one request, checks the answer and hands back the connection as a
 * byte stream or, for UDP, as a packet connection. Both public dial methods go through open, which
 * gets the transport from dialRelayServer, then writes the encoded request and consumes the full
 * response before any traffic may flow. For UDP the same byte stream then carries length-prefixed
 * datagrams, so the reader must keep its place between calls and writers must take turns under a
 * mutex.
 */
#include "transport/gost/relay.h"

#include <cstring>

#include "common/base/async_lock.h"
#include "common/base/asio_workarounds.h"
#include "common/net/helpers.h"
#include "common/net/read_full.h"
#include "transport/gost/mux.h"
#include "transport/gost/relay_codec.h"
#include "transport/tls/tls.h"

namespace lunvo::transport::gost {

namespace {

// Loops because one Write may take only part of the bytes. A write that takes nothing is an error,
// since retrying it could spin forever; empty input succeeds without touching the connection.
Task<Result<void>> writeFull(NetConn& conn, std::span<const std::byte> b) {
  while (!b.empty()) {
    auto w = co_await conn.Write(b);
    if (!w) co_return Fail(w.error());
    if (*w == 0) co_return Fail("short write");
    b = b.subspan(std::min(*w, b.size()));
  }
  co_return Result<void>{};
}

// Datagrams framed on the relay connection, all to and from one target. A read cut short by a
// deadline or a cancellation keeps what it had, so the next read goes on inside the same
// datagram and the stream stays in step.
class relayPacketConn final : public NetPacketConn {
public:
  // The members are initialised in declaration order, and this relies on it: bound_ is made from
  // raddr_, and the mutex takes its executor from conn_ after the move.
  relayPacketConn(NetConnPtr&& conn, AddrPort target)
      : conn_(std::move(conn)), raddr_(Addr::Udp(target)), bound_(raddr_.String()),
        wmu_(std::make_unique<AsyncMutex>(conn_->GetExecutor())) {}
  ~relayPacketConn() override { (void)Close(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    // When an earlier call already decoded the length, the head is skipped and reading resumes in
    // the payload at pktGot_.
    if (!haveLength_) {
      if (auto r = co_await common::net::ReadFullFrom(*conn_, head_, headGot_); !r) co_return Fail(r.error());
      // The length is big-endian: head bytes 0x01 0x2C give 256 + 44 = 300 payload bytes.
      pkt_.resize((size_t(head_[0]) << 8) | size_t(head_[1]));
      pktGot_ = 0;
      haveLength_ = true;
    }
    if (auto r = co_await common::net::ReadFullFrom(*conn_, pkt_, pktGot_); !r) co_return Fail(r.error());
    // Reset only once the whole payload is in. Clearing these before a failed payload read
    // returned would make the next call take payload bytes for a length.
    haveLength_ = false;
    headGot_ = 0;
    // A buffer shorter than the datagram gets its head; the rest is dropped.
    const size_t n = std::min(b.size(), pkt_.size());
    if (n) std::memcpy(b.data(), pkt_.data(), n);
    co_return std::pair{n, raddr_};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    // The length prefix has 16 bits, so 65535 bytes is the largest payload that can be framed.
    if (b.size() > 0xFFFF) co_return Failf("gost relay udp packet too large: {}", b.size());
    // An invalid address is accepted as meaning the bound target. A valid one must match it as
    // text, because the frame has no room for a destination.
    if (to.IsValid() && to.String() != bound_) {
      co_return Failf("gost relay udp association is bound to {}, got {}", bound_, to.String());
    }
    // Length and payload share one buffer, so a single writeFull under the lock sends the frame.
    // For 300 bytes it holds 302, starting 0x01 0x2C.
    std::vector<std::byte> frame(2 + b.size());
    frame[0] = std::byte(b.size() >> 8);
    frame[1] = std::byte(b.size());
    if (!b.empty()) std::memcpy(frame.data() + 2, b.data(), b.size());
    // Datagrams from several writers go out whole, one after the other.
    if (!wmu_->TryLock()) {
      co_await QuietCancellation();
      const bool locked = co_await wmu_->Lock();
      // Without the lock there is nothing to release here. closed_ tells a wait ended by Close
      // from one that was cancelled.
      if (!locked) co_return Fail(closed_ ? errors::NetClosed() : errors::Canceled());
    }
    auto w = co_await writeFull(*conn_, frame);
    // Released before the result is checked, so a failed write does not leave the other writers
    // waiting.
    wmu_->Unlock();
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Result<void> Close() override {
    // The first call does the work and later ones succeed at once, so the destructor may follow an
    // explicit Close. closed_ is set before the mutex is closed, so that a writer woken by that
    // reports a closed connection.
    if (closed_.exchange(true)) return {};
    wmu_->Close();
    return conn_->Close();
  }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

private:
  NetConnPtr conn_;
  Addr raddr_;
  // raddr_ as text, kept so that WriteTo need not format it for each comparison.
  std::string bound_;
  std::unique_ptr<AsyncMutex> wmu_;  // the writer holding it sends its datagram
  std::atomic<bool> closed_{false};
  // Reading state, for the one reader at a time.
  std::array<std::byte, 2> head_{};
  size_t headGot_ = 0;
  // True while pkt_ has been sized for a datagram whose payload is not yet complete.
  bool haveLength_ = false;
  std::vector<std::byte> pkt_;
  size_t pktGot_ = 0;
};

}  // namespace

NetPacketConnPtr NewRelayPacketConn(NetConnPtr&& conn, AddrPort target) {
  return std::make_unique<relayPacketConn>(std::move(conn), target);
}

Task<Result<void>> ReadRelayResponse(NetConn& conn) {
  std::array<uint8_t, 4> head{};
  if (auto r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(head))); !r) co_return Fail(r.error());
  auto h = ParseRelayResponseHead(head);
  if (!h) co_return Fail(h.error());
  // The feature bytes must be drained even though nothing uses them: with a head of 1, 0, 0, 3,
  // three more bytes precede the traffic, and left unread they would pass for its start.
  std::vector<std::byte> features(h->features_length);
  if (!features.empty()) {
    if (auto r = co_await common::net::ReadFull(conn, features); !r) co_return Fail(r.error());
  }
  co_return Result<void>{};
}

std::string RelayServerName(const RelayOption& o, std::string_view relayAddr) {
  if (!o.SNI.empty()) return o.SNI;
  if (!o.Server.empty()) return o.Server;
  auto hp = SplitHostPort(relayAddr);
  // An address that does not split into host and port is used whole.
  return hp ? hp->host : std::string(relayAddr);
}

Task<Result<NetConnPtr>> RelayDialer::dialRelayServer(Context ctx, const std::string& d) {
  std::string relayAddr;
  // Server and Port must be given together. One without the other fails even in forward mode, and
  // so does leaving out both without Forward.
  if (!option_.Server.empty() && option_.Port > 0) {
    relayAddr = JoinHostPort(option_.Server, std::to_string(option_.Port));
  } else if (option_.Server.empty() && option_.Port <= 0 && option_.Forward) {
    // Forward mode without a server of its own: the destination is the relay.
    relayAddr = d;
  } else {
    co_return Fail("gost relay server and port are required");
  }
  auto c = co_await base_->DialContext(ctx, "tcp", relayAddr);
  if (!c) co_return Fail(c.error());
  NetConnPtr conn = std::move(*c);
  if (option_.TLS) {
    tls::TLSConfig cfg{.Host = RelayServerName(option_, relayAddr),
                       .SkipCertVerify = option_.SkipCertVerify,
                       .FingerPrint = option_.Fingerprint,
                       .Certificate = option_.Certificate,
                       .PrivateKey = option_.PrivateKey,
                       .ClientFingerprint = option_.ClientFingerprint,
                       .NextProtos = {},
                       .ECH = nullptr,
                       .Reality = nullptr};
    auto t = co_await tls::StreamTLSConn(ctx, std::move(conn), cfg);
    if (!t) {
      // The pointer was offered to the handshake by move, so it is null if ownership was taken;
      // otherwise the connection is still ours to close.
      if (conn) (void)conn->Close();
      co_return Fail(t.error());
    }
    conn = std::move(*t);
  }
  if (option_.Mux) co_return co_await NewMuxConn(std::move(conn));
  co_return std::move(conn);
}

Task<Result<NetConnPtr>> RelayDialer::open(Context ctx, const std::string& d, bool udp, const std::string& target) {
  auto c = co_await dialRelayServer(ctx, d);
  if (!c) co_return Fail(c.error());
  NetConnPtr conn = std::move(*c);
  RelayRequest req{.udp = udp, .username = option_.Username, .password = option_.Password, .target = std::nullopt};
  if (!option_.Forward) req.target = target;
  auto bytes = EncodeRelayRequest(req);
  if (!bytes) {
    (void)conn->Close();
    co_return Fail(bytes.error());
  }
  // A server that never answers must not hold the dial past its context.
  auto finish = common::net::SetupContextForConn(ctx, *conn);
  Result<void> r = co_await writeFull(*conn, std::as_bytes(std::span(*bytes)));
  if (r) r = co_await ReadRelayResponse(*conn);
  Error err = r ? Error{} : r.error();
  // finish ends the context's hold on the connection before it is returned. It receives err by
  // pointer and may change it, so the test below looks at err and not at r.
  finish(&err);
  if (err) {
    (void)conn->Close();
    co_return Fail(err);
  }
  co_return std::move(conn);
}

Task<Result<NetConnPtr>> RelayDialer::DialContext(Context ctx, std::string network, std::string address) {
  if (!network.starts_with("tcp")) co_return Failf("gost relay only supports tcp dial, got {}", network);
  co_return co_await open(std::move(ctx), address, false, address);
}

Task<Result<NetPacketConnPtr>> RelayDialer::ListenPacket(Context ctx, std::string network, std::string,
                                                         AddrPort target) {
  if (!network.starts_with("udp")) co_return Failf("gost relay only supports udp packet dial, got {}", network);
  if (!target.IsValid()) co_return Fail("gost relay udp target address is required");
  const std::string text = target.String();
  // The target's text serves twice: as the address in the request and, in forward mode without a
  // server, as the address to dial.
  auto c = co_await open(std::move(ctx), text, true, text);
  if (!c) co_return Fail(c.error());
  co_return NewRelayPacketConn(std::move(*c), target);
}

}  // namespace lunvo::transport::gost
