#pragma once
// Hysteria 2's messages on QUIC streams and datagrams (all integers big-endian, lengths as QUIC
// varints):
// - a proxied TCP connection is a bidirectional stream that starts with the request
//   varint 0x401, address length, "host:port", padding length, padding; the server answers with
//   a status byte (0 OK, anything else refused), message length, message, padding length, padding;
// - a UDP packet is one DATAGRAM frame: session ID (4), packet ID (2), fragment ID (1), fragment
//   count (1), address length, "host:port", then the payload to the frame's end. A packet larger
//   than the path's datagram is cut into at most 255 fragments that share a packet ID.
// Lengths over the limits below are refused on both sides, so a peer cannot make us hold more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::hysteria2 {

inline constexpr uint64_t kTcpRequestId = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// The TCP request for address with the given padding; fails when a length is over its limit.
Result<std::vector<std::byte>> EncodeTcpRequest(std::string_view address, std::span<const std::byte> padding);
// The request at the front of a stream, in as many reads as it takes; gives the address and
// leaves the stream at the first relayed byte. A stream that ends inside it fails with
// errors::UnexpectedEOF() (errors::EOF_() before its first byte).
Task<Result<std::string>> ReadTcpRequest(NetConn& conn);
// The rest of a request whose ID the caller has read already (a server that looked at the
// stream's first varint to tell it from an HTTP/3 request). The message has begun, so a stream
// that ends anywhere in the rest fails with errors::UnexpectedEOF().
Task<Result<std::string>> ReadTcpRequestAfterId(NetConn& conn);

struct TcpResponse {
  bool ok = false;
  std::string message;
};
Result<std::vector<std::byte>> EncodeTcpResponse(const TcpResponse& response, std::span<const std::byte> padding);
// The server's answer at the front of a stream, as ReadTcpRequest. A status other than 0 is a
// refusal (ok false) with the server's message.
Task<Result<TcpResponse>> ReadTcpResponse(NetConn& conn);

struct UdpMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string address;
  std::vector<std::byte> payload;
};

// The bytes of m's header, the payload excluded.
size_t UdpHeaderSize(const UdpMessage& m);
// Fails when the address is over its limit, the fragment count is 0 or the fragment ID not below it.
Result<std::vector<std::byte>> EncodeUdpMessage(const UdpMessage& m);
// One datagram's message; a fragment count of 0, a fragment ID not below the count, an address
// over its limit or a datagram that ends inside the header fails.
Result<UdpMessage> DecodeUdpMessage(std::span<const std::byte> datagram);

// m (its fragment fields ignored) as the messages that each fit max_datagram bytes: m alone
// (fragment 0 of 1) when it fits, else fragments of m.packet_id carrying the address each. A
// packet that would need more than 255 fragments, or a datagram too small for the header and one
// payload byte, fails: the caller drops the packet.
Result<std::vector<UdpMessage>> FragmentUdpMessage(const UdpMessage& m, size_t max_datagram);

// Joins the fragments of one UDP session's packets. One packet is gathered at a time: a fragment
// of another packet ID (or another count) abandons the packet being gathered, as a lost fragment
// makes it unrecoverable. An unfragmented message passes straight through and leaves the packet
// being gathered alone. Duplicates are ignored. A packet whose fragments add up to more than
// kMaxPacketSize bytes is dropped, so one session holds at most that much.
class Defragmenter {
public:
  static constexpr size_t kMaxPacketSize = 65535;

  // The whole packet (fragment 0 of 1, the address of fragment 0) once m completes it, or m
  // itself when unfragmented; nothing while fragments are missing or when m is dropped.
  std::optional<UdpMessage> Feed(UdpMessage&& m);
  // The bytes held for the packet being gathered.
  size_t Buffered() const { return size_; }

private:
  void reset();

  uint16_t packet_id_ = 0;
  uint8_t count_ = 0;  // 0: nothing being gathered
  uint8_t received_ = 0;
  size_t size_ = 0;
  std::vector<std::optional<UdpMessage>> parts_;
};

}  // namespace lunvo::transport::hysteria2
