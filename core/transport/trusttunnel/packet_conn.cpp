#include "transport/trusttunnel/packet_conn.h"

#include <cstring>

namespace lunvo::transport::trusttunnel {
namespace {

// Tunnel bytes taken per read: two full-sized datagrams of a common path MTU, or half of the
// largest one.
constexpr size_t kReadChunk = 32 * 1024;

// The 16-byte form keeps an IPv4 address behind zero bytes; one that came as IPv4-mapped IPv6
// would otherwise reach the server as an IPv6 destination it may not route.
Addr unmapped(const Addr& a) {
  if (!a.IsIp() || !a.Ip().IsValid()) return a;
  return Addr::Udp(AddrPort(a.Ip().Unmap(), a.Port()));
}

}  // namespace

Error ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

TunnelPacketConn::TunnelPacketConn(NetConnPtr&& tunnel, Sender peer)
    : conn_(std::move(tunnel)), peer_(peer), reader_(peer) {}

TunnelPacketConn::~TunnelPacketConn() { (void)conn_->Close(); }

Error TunnelPacketConn::fail(Error e) {
  failed_ = std::move(e);
  (void)conn_->Close();
  return failed_;
}

Task<Result<UdpDatagram>> TunnelPacketConn::next() {
  for (;;) {
    if (failed_) co_return Fail(failed_);
    auto d = reader_.Next();
    if (!d) co_return Fail(fail(d.error()));
    if (*d) co_return std::move(**d);
    if (chunk_.empty()) chunk_.resize(kReadChunk);
    // A read that fails (a deadline, a cancellation) moved nothing: what is buffered stays, and
    // the next read goes on from there.
    auto n = co_await conn_->Read(chunk_);
    if (!n) {
      if (n.error().Is(errors::EOF_())) {
        if (auto f = reader_.Finish(); !f) co_return Fail(fail(f.error()));
      }
      co_return Fail(n.error());
    }
    reader_.Feed(std::span(reinterpret_cast<const uint8_t*>(chunk_.data()), *n));
  }
}

Task<Result<std::pair<size_t, Addr>>> TunnelPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto d = co_await next();
  if (!d) co_return Fail(d.error());
  if (d->payload.size() > buf.size()) co_return Fail(ErrShortBuffer());
  if (!d->payload.empty()) std::memcpy(buf.data(), d->payload.data(), d->payload.size());
  co_return std::pair{d->payload.size(), Addr::Udp(d->addr)};
}

Task<Result<PacketRead>> TunnelPacketConn::WaitReadFrom() {
  auto d = co_await next();
  if (!d) co_return Fail(d.error());
  // Sized to the datagram: a record may carry up to 65,535 bytes, more than a packet buffer.
  const size_t n = d->payload.size();
  PacketRead r{n <= buf::kUDPBufferSize ? buf::NewPacket() : buf::NewSize(n), Addr::Udp(d->addr)};
  r.data.Write(std::as_bytes(std::span(d->payload)));
  co_return r;
}

Result<std::vector<uint8_t>> TunnelPacketConn::header(const Addr& to, size_t payloadLen) const {
  // This side writes what the peer reads: records of the other sender.
  if (peer_ == Sender::Server) return ClientDatagramHeader(unmapped(to), payloadLen);
  return ServerDatagramHeader(unmapped(to), payloadLen);
}

Task<Result<size_t>> TunnelPacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  auto h = header(to, buf.size());
  if (!h) co_return Fail(h.error());
  scratch_.resize(h->size() + buf.size());
  std::memcpy(scratch_.data(), h->data(), h->size());
  if (!buf.empty()) std::memcpy(scratch_.data() + h->size(), buf.data(), buf.size());
  auto w = co_await conn_->Write(scratch_);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<void>> TunnelPacketConn::WritePacket(buf::Buffer&& b, const Addr& to) {
  buf::Buffer owned = std::move(b);
  auto h = header(to, owned.Len());
  if (!h) co_return Fail(h.error());
  if (owned.FrontHeadroom() < h->size()) {
    auto w = co_await WriteTo(owned.Bytes(), to);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  auto room = owned.ExtendHeader(h->size());
  std::memcpy(room.data(), h->data(), h->size());
  co_return co_await conn_->WriteBuffer(std::move(owned));
}

}  // namespace lunvo::transport::trusttunnel
