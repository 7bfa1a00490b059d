#include "transport/trusttunnel/udp_frame.h"

#include <algorithm>
#include <cassert>

namespace lunvo::transport::trusttunnel {
namespace {

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

void AppendPaddedIp(std::vector<uint8_t>& out, const IpAddr& a) {
  assert(a.IsValid());
  if (a.Is4()) out.insert(out.end(), 12, 0);
  auto b = a.Bytes();
  out.insert(out.end(), b.begin(), b.end());
}

IpAddr ParsePaddedIp(std::span<const uint8_t, 16> b) {
  const bool zeros = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  const bool loopback = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  if (zeros && !loopback) return IpAddr::V4({b[12], b[13], b[14], b[15]});
  std::array<uint8_t, 16> v6;
  std::copy(b.begin(), b.end(), v6.begin());
  return IpAddr::V6(v6);
}

Error ErrOnlyIp() {
  static const Error e = Error::New("only support IP");
  return e;
}

Error ErrInvalidUdpLength() {
  static const Error e = Error::New("invalid udp length");
  return e;
}

Error ErrUdpPayloadTooLong() {
  static const Error e = Error::New("udp payload longer than 65535 bytes");
  return e;
}

Result<std::vector<uint8_t>> ClientDatagramHeader(const Addr& destination, size_t payloadLen,
                                                  std::string_view appName) {
  if (!destination.IsIp() || !destination.Ip().IsValid()) return std::unexpected(ErrOnlyIp());
  if (payloadLen > kMaxUdpPayload) return std::unexpected(ErrUdpPayloadTooLong());
  appName = appName.substr(0, kMaxAppName);
  std::vector<uint8_t> out;
  out.reserve(kClientFixedHeaderSize + appName.size());
  putU32(out, static_cast<uint32_t>(37 + appName.size() + payloadLen));
  out.insert(out.end(), 18, 0);
  AppendPaddedIp(out, destination.Ip());
  putU16(out, destination.Port());
  out.push_back(static_cast<uint8_t>(appName.size()));
  out.insert(out.end(), appName.begin(), appName.end());
  return out;
}

Result<std::vector<uint8_t>> ServerDatagramHeader(const Addr& source, size_t payloadLen) {
  if (!source.IsIp() || !source.Ip().IsValid()) return std::unexpected(ErrOnlyIp());
  if (payloadLen > kMaxUdpPayload) return std::unexpected(ErrUdpPayloadTooLong());
  std::vector<uint8_t> out;
  out.reserve(kServerHeaderSize);
  putU32(out, static_cast<uint32_t>(36 + payloadLen));
  AppendPaddedIp(out, source.Ip());
  putU16(out, source.Port());
  out.insert(out.end(), 18, 0);
  return out;
}

void DatagramReader::Feed(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<UdpDatagram>> DatagramReader::fail(Error e) {
  failed_ = std::move(e);
  return std::unexpected(failed_);
}

Result<std::optional<UdpDatagram>> DatagramReader::Next() {
  if (failed_) return std::unexpected(failed_);
  const uint8_t* p = buf_.data() + pos_;
  const size_t have = buf_.size() - pos_;
  const size_t fixed = from_ == Sender::Server ? kServerHeaderSize : kClientFixedHeaderSize;
  if (have < fixed) return std::nullopt;
  const uint32_t length = getU32(p);
  size_t skip = 0;  // the client's application name, read and dropped
  if (from_ == Sender::Server) {
    if (length < 36) return fail(Error::Wrap(fmt::format("invalid udp length: {}", length), ErrInvalidUdpLength()));
  } else {
    skip = p[40];
    if (length < skip + 37) return fail(Error::Wrap(fmt::format("invalid udp length: {}", length), ErrInvalidUdpLength()));
  }
  const size_t payloadLen = length - (from_ == Sender::Server ? 36 : 37 + skip);
  if (payloadLen > kMaxUdpPayload) {
    return fail(Errorf("udp record of {} bytes: %w", ErrUdpPayloadTooLong(), length));
  }
  const size_t total = fixed + skip + payloadLen;
  if (have < total) return std::nullopt;
  const uint8_t* a = from_ == Sender::Server ? p + 4 : p + 22;
  UdpDatagram d{AddrPort(ParsePaddedIp(std::span<const uint8_t, 16>(a, 16)), getU16(a + 16)),
                std::vector<uint8_t>(p + fixed + skip, p + total)};
  pos_ += total;
  return d;
}

Result<void> DatagramReader::Finish() {
  if (failed_) return std::unexpected(failed_);
  if (Buffered() != 0) {
    failed_ = errors::UnexpectedEOF();
    return std::unexpected(failed_);
  }
  return {};
}

}  // namespace lunvo::transport::trusttunnel
