#pragma once
// Hysteria v1 (protocol 3) messages: the control-stream hellos, the request and response that
// open every further stream, and the UDP messages carried in QUIC datagrams with their
// fragmentation and reassembly. All integers are unsigned big-endian; texts are raw bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/netconn.h"

namespace lunvo::transport::hysteria {

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kHelloFixedSize = 19;     // version or OK, two rates, a length
inline constexpr size_t kResponseFixedSize = 7;   // OK, session id, a length
inline constexpr size_t kUdpMessageOverhead = 14;  // a message's bytes besides host and data

using Bytes = std::vector<std::byte>;

struct ClientHello {
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  Bytes Auth;
};

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};

struct ClientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

// Encodings. A field longer than its 16-bit length allows is refused.
Result<Bytes> EncodeClientHello(uint64_t sendBPS, uint64_t recvBPS, std::span<const std::byte> auth);
Result<Bytes> EncodeServerHello(const ServerHello& h);
Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port);
Result<Bytes> EncodeServerResponse(const ServerResponse& r);

// Each message goes out in one write of its whole encoding.
Task<Result<void>> WriteClientHello(NetConn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const std::byte> auth);
Task<Result<void>> WriteServerHello(NetConn& w, const ServerHello& h);
Task<Result<void>> WriteClientRequest(NetConn& w, bool udp, std::string_view host, uint16_t port);
Task<Result<void>> WriteServerResponse(NetConn& w, const ServerResponse& r);

// Each reader takes exactly the fixed part and then the announced bytes, nothing more. A stream
// that ends before the first byte gives errors::EOF_(), one that ends inside the message
// errors::UnexpectedEOF(). A client hello of another version is refused.
Task<Result<ClientHello>> ReadClientHello(NetConn& r);
Task<Result<ServerHello>> ReadServerHello(NetConn& r);
Task<Result<ClientRequest>> ReadClientRequest(NetConn& r);
Task<Result<ServerResponse>> ReadServerResponse(NetConn& r);

// One UDP payload (or one fragment of it) in either direction. Data is a view: into the
// datagram it was decoded from, into the message it was cut from, or into `keep`, which holds
// the bytes a reassembled message owns.
struct UdpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::span<const std::byte> Data;
  std::shared_ptr<const Bytes> keep;

  size_t Size() const { return Host.size() + Data.size() + kUdpMessageOverhead; }
};

// The datagram of a message; a host or data longer than 65,535 bytes is refused.
Result<Bytes> Pack(const UdpMessage& m);
// Decodes one datagram in place: Data refers to datagram's bytes. A datagram shorter than its
// fields gives errors::UnexpectedEOF() (errors::EOF_() when empty); a data length that is not
// exactly the rest of the datagram gives "invalid data length".
Result<UdpMessage> Unpack(std::span<const std::byte> datagram);
// "invalid data length".
const Error& ErrInvalidDataLength();

// Cuts m into fragments whose datagrams are at most maxSize bytes; a message that fits is
// returned whole and unchanged. The fragments' data are views into m's. A size that leaves no
// room for data, or a message that would need more than 255 fragments, is refused.
Result<std::vector<UdpMessage>> FragUDPMessage(size_t maxSize, const UdpMessage& m);

// Reassembly of one receiver: one message is collected at a time; a fragment of another message
// id discards the one in progress. Not safe for concurrent use.
class Defragger {
public:
  // The complete message: m itself when it is not fragmented, else the joined message once its
  // last fragment arrived (Data owned by its `keep`, FragID 0, FragCount 1). Fragments that
  // cannot belong to the message in progress and duplicates give nothing.
  std::optional<UdpMessage> Feed(UdpMessage m);

private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<Bytes>> frags_;
  size_t count_ = 0;
};

// "host:port" (IPv6 host in brackets) into the host and a 16-bit port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);
// The text a received message's source is reported as: host:port, [host]:port when the host
// holds a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace lunvo::transport::hysteria
