/*
 * Carries datagrams over a byte stream by putting two lengths and an address before each payload.
 * Writing builds the whole frame in one buffer and sends it with one Write. Reading starts with
 * readHead, which stops at the first payload byte, so its caller must read or discard exactly
 * payloadLen bytes before the next head. UoTPacketConn adds turns for its writers and decides
 * which datagrams to drop.
 */
#include "transport/sudoku/uot.h"

#include <cstring>

#include <fmt/format.h>

#include "common/base/netip.h"
#include "common/net/read_full.h"
#include "log/log.h"
#include "transport/sudoku/address.h"

namespace lunvo::transport::sudoku {

namespace {

struct Head {
  std::string addr;
  size_t payloadLen = 0;
};

Task<Result<Head>> readHead(NetConn& r) {
  std::array<uint8_t, 4> hdr{};
  auto h = co_await common::net::ReadFull(r, std::as_writable_bytes(std::span(hdr)));
  if (!h) co_return Fail(h.error());
  // Both lengths are big-endian: the bytes 0x01 0x04 mean 260. Two bytes cap each length at 65535,
  // and with it the buffers allocated from them.
  const size_t addrLen = size_t{hdr[0]} << 8 | hdr[1];
  const size_t payloadLen = size_t{hdr[2]} << 8 | hdr[3];
  if (addrLen == 0) co_return Failf("invalid address length: {}", addrLen);
  std::vector<uint8_t> raw(addrLen);
  auto a = co_await common::net::ReadFull(r, std::as_writable_bytes(std::span(raw)));
  if (!a) co_return Fail(a.error());
  // Bytes after the address inside the announced length are not looked at.
  auto dec = DecodeAddress(raw);
  if (!dec) co_return Fail(Errorf("decode address: %w", dec.error()));
  co_return Head{std::move(dec->hostport), payloadLen};
}

// Reads n payload bytes and drops them, which leaves the stream at the next head.
Task<Result<void>> discard(NetConn& r, size_t n) {
  std::vector<std::byte> sink(n);
  if (n == 0) co_return Result<void>{};
  co_return co_await common::net::ReadFull(r, sink);
}

}  // namespace

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

Task<Result<void>> WriteDatagram(NetConn& w, std::string_view hostport, std::span<const std::byte> payload) {
  auto addr = EncodeAddress(hostport);
  if (!addr) co_return Fail(Errorf("encode address: %w", addr.error()));
  if (addr->empty() || addr->size() > 0xffff) co_return Failf("address too long: {}", addr->size());
  if (payload.size() > kMaxDatagramPayload) co_return Failf("payload too large: {}", payload.size());
  std::vector<std::byte> out(4 + addr->size() + payload.size());
  // The conversion to std::byte keeps the low eight bits, so a size of 300 goes out as 0x01 0x2c.
  // The limits above make sure no higher bits are lost.
  out[0] = std::byte(addr->size() >> 8);
  out[1] = std::byte(addr->size());
  out[2] = std::byte(payload.size() >> 8);
  out[3] = std::byte(payload.size());
  std::memcpy(out.data() + 4, addr->data(), addr->size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + 4 + addr->size(), payload.data(), payload.size());
  auto n = co_await w.Write(out);
  if (!n) co_return Fail(n.error());
  if (*n != out.size()) co_return Fail("short write");
  co_return Result<void>{};
}

Task<Result<Datagram>> ReadDatagram(NetConn& r) {
  auto head = co_await readHead(r);
  if (!head) co_return Fail(head.error());
  Datagram d{std::move(head->addr), std::vector<std::byte>(head->payloadLen)};
  if (!d.payload.empty()) {
    auto p = co_await common::net::ReadFull(r, d.payload);
    if (!p) co_return Fail(p.error());
  }
  co_return d;
}

// conn_ is declared before writeMu_ and so is set first, which lets the channel take its executor
// from the stream.
UoTPacketConn::UoTPacketConn(NetConnPtr&& conn)
    : conn_(std::move(conn)), writeMu_(conn_->GetExecutor() ? conn_->GetExecutor() : DefaultRuntime().executor(), 1) {}

Task<Result<std::pair<size_t, Addr>>> UoTPacketConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    auto head = co_await readHead(*conn_);
    if (!head) co_return Fail(head.error());
    const auto ap = AddrPort::Parse(head->addr);
    // Tested before the address, so a datagram too large for buf gives ErrShortBuffer even when
    // its source is a name. The payload is read away first, so the next call finds a head.
    if (buf.size() < head->payloadLen) {
      auto d = co_await discard(*conn_, head->payloadLen);
      if (!d) co_return Fail(d.error());
      co_return Fail(ErrShortBuffer());
    }
    if (!ap) {
      auto d = co_await discard(*conn_, head->payloadLen);
      if (!d) co_return Fail(d.error());
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: {}", head->addr,
                   "not an IP address with a port");
      continue;
    }
    if (head->payloadLen > 0) {
      auto p = co_await common::net::ReadFull(*conn_, buf.first(head->payloadLen));
      if (!p) co_return Fail(p.error());
    }
    co_return std::pair{head->payloadLen, Addr::Udp(AddrPort(ap->Addr().Unmap(), ap->Port()))};
  }
}

Task<Result<size_t>> UoTPacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  co_await QuietCancellation();
  if (!to.IsValid()) co_return Fail("address is nil");
  // WriteDatagram takes only a view, so the text has to live in this frame until the write ends.
  const std::string target = to.String();
  // Filling the single slot takes the turn; another writer waits here until the slot is emptied.
  auto [ec] = co_await writeMu_.async_send(error_code{}, use_result);
  if (ec) co_return Fail(errors::Canceled());
  // Gives the turn back on every way out, failed writes included, by taking out the message sent
  // above. Without it the next writer would wait forever.
  struct Turn {
    Signal& s;
    ~Turn() { s.try_receive([](error_code) {}); }
  } turn{writeMu_};
  auto w = co_await WriteDatagram(*conn_, target, buf);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

}  // namespace lunvo::transport::sudoku
