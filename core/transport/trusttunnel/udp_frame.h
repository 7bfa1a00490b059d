#pragma once
// The records of the UDP multiplexing tunnel (CONNECT to "_udp2"): every datagram in either
// body is a big-endian 4-byte length of the rest, a source and a destination (16-byte address
// and port each) and, from the client only, the length and bytes of an application name,
// then the payload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/addr.h"
#include "common/base/error.h"
#include "common/base/netip.h"

namespace lunvo::transport::trusttunnel {

// The application name a client sends: the engine's name in lower case.
inline constexpr std::string_view kAppName = "orvane";
inline constexpr size_t kMaxAppName = 255;
// Fixed part of a record from the server, and from the client up to its name length byte.
inline constexpr size_t kServerHeaderSize = 40;
inline constexpr size_t kClientFixedHeaderSize = 41;
// What a writer should leave in front of a payload for the header to be built in place.
inline constexpr size_t kClientFrontHeadroom = kClientFixedHeaderSize + kMaxAppName;
inline constexpr size_t kServerFrontHeadroom = kServerHeaderSize;
// No UDP datagram is larger; a length field announcing more is refused, not buffered.
inline constexpr size_t kMaxUdpPayload = 65535;

// The 16-byte address form: IPv6 as it is, IPv4 behind 12 zero bytes (not the mapped form).
// The address must be set.
void AppendPaddedIp(std::vector<uint8_t>& out, const IpAddr& a);
// Twelve zero bytes make IPv4 unless the last four are 0.0.0.1, which stays the IPv6 loopback;
// so sixteen zero bytes read as 0.0.0.0.
IpAddr ParsePaddedIp(std::span<const uint8_t, 16> b);

// "only support IP": the address is a domain, or holds no IP address.
Error ErrOnlyIp();
// The identity of "invalid udp length: N" errors (their text names the length field).
Error ErrInvalidUdpLength();
// A payload over kMaxUdpPayload, written or announced.
Error ErrUdpPayloadTooLong();

// The header of a record from the client: length, 18 zero bytes, the destination, the name
// length and the name (cut to 255 bytes).
Result<std::vector<uint8_t>> ClientDatagramHeader(const Addr& destination, size_t payloadLen,
                                                  std::string_view appName = kAppName);
// The header of a record from the server: length, the source and 18 zero bytes.
Result<std::vector<uint8_t>> ServerDatagramHeader(const Addr& source, size_t payloadLen);

struct UdpDatagram {
  AddrPort addr;  // from the server: the source; from the client: the destination
  std::vector<uint8_t> payload;
  friend bool operator==(const UdpDatagram&, const UdpDatagram&) = default;
};

enum class Sender { Client, Server };

// Reads the records one side sends, from pieces of any size. Any framing error is final: the
// stream position is lost with it, so every later call gives the same error.
class DatagramReader {
public:
  explicit DatagramReader(Sender from) : from_(from) {}

  void Feed(std::span<const uint8_t> bytes);
  // The next whole record; nothing while more bytes are needed; the framing error otherwise
  // (ErrInvalidUdpLength, ErrUdpPayloadTooLong).
  Result<std::optional<UdpDatagram>> Next();
  // The body ended (called once Next has given every whole record): "unexpected EOF" when it
  // ended inside a record.
  Result<void> Finish();
  size_t Buffered() const { return buf_.size() - pos_; }

private:
  Result<std::optional<UdpDatagram>> fail(Error e);

  Sender from_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  Error failed_;
};

}  // namespace lunvo::transport::trusttunnel
