#include "transport/hysteria2/frame.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/net/read_full.h"
#include "transport/quic/varint/varint.h"

namespace lunvo::transport::hysteria2 {

namespace {

using quic::AppendVarint;
using quic::ParseVarint;
using quic::ReadVarint;

std::unexpected<Error> tooLong(std::string_view what, uint64_t len, size_t limit) {
  return Failf("hysteria2: {} length {} over the limit of {}", what, len, limit);
}

void appendBytes(std::vector<std::byte>& out, std::span<const std::byte> b) { out.insert(out.end(), b.begin(), b.end()); }

void appendText(std::vector<std::byte>& out, std::string_view s) { appendBytes(out, std::as_bytes(std::span(s.data(), s.size()))); }

// Once a message has begun, the stream's end inside it is a truncation.
Error inside(const Error& e) { return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e; }

// A length varint inside a message, checked against its limit before anything of that length is read.
Task<Result<size_t>> readLength(NetConn& conn, std::string_view what, size_t limit) {
  auto len = co_await ReadVarint(conn);
  if (!len) co_return Fail(inside(len.error()));
  if (*len > limit) co_return tooLong(what, *len, limit);
  co_return static_cast<size_t>(*len);
}

Task<Result<std::string>> readText(NetConn& conn, std::string_view what, size_t limit) {
  auto len = co_await readLength(conn, what, limit);
  if (!len) co_return Fail(len.error());
  std::string s(*len, '\0');
  auto got = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(s.data(), s.size())));
  if (!got) co_return Fail(inside(got.error()));
  co_return s;
}

// Reads and drops the padding, a chunk at a time: it is never kept.
Task<Result<void>> skipPadding(NetConn& conn) {
  auto len = co_await readLength(conn, "padding", kMaxPaddingLength);
  if (!len) co_return Fail(len.error());
  std::array<std::byte, 512> sink{};
  for (size_t left = *len; left > 0;) {
    const size_t n = std::min(left, sink.size());
    auto got = co_await common::net::ReadFull(conn, std::span(sink).first(n));
    if (!got) co_return Fail(inside(got.error()));
    left -= n;
  }
  co_return Result<void>{};
}

}  // namespace

Result<std::vector<std::byte>> EncodeTcpRequest(std::string_view address, std::span<const std::byte> padding) {
  if (address.size() > kMaxAddressLength) return tooLong("address", address.size(), kMaxAddressLength);
  if (padding.size() > kMaxPaddingLength) return tooLong("padding", padding.size(), kMaxPaddingLength);
  std::vector<std::byte> out;
  out.reserve(2 + 2 + address.size() + 2 + padding.size());
  (void)AppendVarint(out, kTcpRequestId);
  (void)AppendVarint(out, address.size());
  appendText(out, address);
  (void)AppendVarint(out, padding.size());
  appendBytes(out, padding);
  return out;
}

Task<Result<std::string>> ReadTcpRequest(NetConn& conn) {
  auto id = co_await ReadVarint(conn);
  if (!id) co_return Fail(id.error());
  if (*id != kTcpRequestId) co_return Failf("hysteria2: unknown request ID {:#x}", *id);
  co_return co_await ReadTcpRequestAfterId(conn);
}

Task<Result<std::string>> ReadTcpRequestAfterId(NetConn& conn) {
  auto address = co_await readText(conn, "address", kMaxAddressLength);
  if (!address) co_return Fail(address.error());
  auto padding = co_await skipPadding(conn);
  if (!padding) co_return Fail(padding.error());
  co_return std::move(*address);
}

Result<std::vector<std::byte>> EncodeTcpResponse(const TcpResponse& response, std::span<const std::byte> padding) {
  if (response.message.size() > kMaxMessageLength) return tooLong("message", response.message.size(), kMaxMessageLength);
  if (padding.size() > kMaxPaddingLength) return tooLong("padding", padding.size(), kMaxPaddingLength);
  std::vector<std::byte> out;
  out.reserve(1 + 2 + response.message.size() + 2 + padding.size());
  out.push_back(response.ok ? std::byte{0x00} : std::byte{0x01});
  (void)AppendVarint(out, response.message.size());
  appendText(out, response.message);
  (void)AppendVarint(out, padding.size());
  appendBytes(out, padding);
  return out;
}

Task<Result<TcpResponse>> ReadTcpResponse(NetConn& conn) {
  std::array<std::byte, 1> status{};
  auto got = co_await common::net::ReadFull(conn, status);
  if (!got) co_return Fail(got.error());
  auto message = co_await readText(conn, "message", kMaxMessageLength);
  if (!message) co_return Fail(message.error());
  auto padding = co_await skipPadding(conn);
  if (!padding) co_return Fail(padding.error());
  co_return TcpResponse{status[0] == std::byte{0x00}, std::move(*message)};
}

size_t UdpHeaderSize(const UdpMessage& m) { return 8 + quic::VarintLen(m.address.size()) + m.address.size(); }

Result<std::vector<std::byte>> EncodeUdpMessage(const UdpMessage& m) {
  if (m.address.size() > kMaxAddressLength) return tooLong("address", m.address.size(), kMaxAddressLength);
  if (m.frag_count == 0) return Fail("hysteria2: UDP message with fragment count 0");
  if (m.frag_id >= m.frag_count) return Failf("hysteria2: UDP fragment {} of {}", m.frag_id, m.frag_count);
  std::vector<std::byte> out;
  out.reserve(UdpHeaderSize(m) + m.payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::byte(m.session_id >> shift));
  out.push_back(std::byte(m.packet_id >> 8));
  out.push_back(std::byte(m.packet_id));
  out.push_back(std::byte{m.frag_id});
  out.push_back(std::byte{m.frag_count});
  (void)AppendVarint(out, m.address.size());
  appendText(out, m.address);
  appendBytes(out, m.payload);
  return out;
}

Result<UdpMessage> DecodeUdpMessage(std::span<const std::byte> d) {
  if (d.size() < 8) return Failf("hysteria2: UDP message of {} bytes is shorter than its header", d.size());
  UdpMessage m;
  for (size_t i = 0; i < 4; ++i) m.session_id = (m.session_id << 8) | std::to_integer<uint32_t>(d[i]);
  m.packet_id = static_cast<uint16_t>(std::to_integer<unsigned>(d[4]) << 8 | std::to_integer<unsigned>(d[5]));
  m.frag_id = std::to_integer<uint8_t>(d[6]);
  m.frag_count = std::to_integer<uint8_t>(d[7]);
  if (m.frag_count == 0) return Fail("hysteria2: UDP message with fragment count 0");
  if (m.frag_id >= m.frag_count) return Failf("hysteria2: UDP fragment {} of {}", m.frag_id, m.frag_count);
  auto rest = d.subspan(8);
  const auto len = ParseVarint(rest);
  if (!len) return Fail("hysteria2: UDP message ends inside its address length");
  if (len->value > kMaxAddressLength) return tooLong("address", len->value, kMaxAddressLength);
  rest = rest.subspan(len->len);
  if (rest.size() < len->value) return Fail("hysteria2: UDP message ends inside its address");
  const auto addr = rest.first(static_cast<size_t>(len->value));
  m.address.assign(reinterpret_cast<const char*>(addr.data()), addr.size());
  rest = rest.subspan(addr.size());
  m.payload.assign(rest.begin(), rest.end());
  return m;
}

Result<std::vector<UdpMessage>> FragmentUdpMessage(const UdpMessage& m, size_t max_datagram) {
  if (m.address.size() > kMaxAddressLength) return tooLong("address", m.address.size(), kMaxAddressLength);
  const size_t header = UdpHeaderSize(m);
  std::vector<UdpMessage> out;
  if (header + m.payload.size() <= max_datagram) {
    out.push_back(m);
    out.back().frag_id = 0;
    out.back().frag_count = 1;
    return out;
  }
  if (max_datagram <= header) {
    return Failf("hysteria2: a datagram of {} bytes cannot hold a UDP header of {}", max_datagram, header);
  }
  const size_t room = max_datagram - header;
  const size_t count = (m.payload.size() + room - 1) / room;
  if (count > 255) return Failf("hysteria2: a UDP packet of {} bytes needs {} fragments, over 255", m.payload.size(), count);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UdpMessage f;
    f.session_id = m.session_id;
    f.packet_id = m.packet_id;
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    f.address = m.address;
    const size_t from = i * room;
    const size_t n = std::min(room, m.payload.size() - from);
    f.payload.assign(m.payload.begin() + from, m.payload.begin() + from + n);
    out.push_back(std::move(f));
  }
  return out;
}

void Defragmenter::reset() {
  count_ = 0;
  received_ = 0;
  size_ = 0;
  parts_.clear();
}

std::optional<UdpMessage> Defragmenter::Feed(UdpMessage&& m) {
  if (m.frag_count == 0 || m.frag_id >= m.frag_count) return std::nullopt;  // never decoded so
  if (m.frag_count == 1) return std::move(m);
  if (count_ == 0 || m.packet_id != packet_id_ || m.frag_count != count_) {
    reset();
    packet_id_ = m.packet_id;
    count_ = m.frag_count;
    parts_.resize(count_);
  }
  auto& slot = parts_[m.frag_id];
  if (slot) return std::nullopt;
  size_ += m.payload.size();
  if (size_ > kMaxPacketSize) {
    reset();
    return std::nullopt;
  }
  slot = std::move(m);
  if (++received_ < count_) return std::nullopt;
  UdpMessage whole = std::move(*parts_[0]);
  whole.payload.reserve(size_);
  for (size_t i = 1; i < parts_.size(); ++i) appendBytes(whole.payload, parts_[i]->payload);
  whole.frag_id = 0;
  whole.frag_count = 1;
  reset();
  return whole;
}

}  // namespace lunvo::transport::hysteria2
