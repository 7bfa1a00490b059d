#pragma once
// The records of the ICMP tunnel (CONNECT to "_icmp"), fixed-size and big-endian. An echo
// request names its destination in the 16-byte address form and sends only the size of its
// echo data; a reply names the answering host and the ICMP type and code it sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <span>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"

namespace lunvo::transport::trusttunnel {

inline constexpr size_t kIcmpRequestSize = 23;
inline constexpr size_t kIcmpReplySize = 22;

struct IcmpEchoRequest {
  uint16_t id = 0;
  IpAddr destination;
  uint16_t sequence = 0;
  uint8_t ttl = 0;  // or the hop limit
  uint16_t dataSize = 0;
  friend bool operator==(const IcmpEchoRequest&, const IcmpEchoRequest&) = default;
};

struct IcmpEchoReply {
  uint16_t id = 0;
  IpAddr source;  // the host that answered
  uint8_t type = 0;  // 0 echo reply, 3 destination unreachable...
  uint8_t code = 0;
  uint16_t sequence = 0;
  friend bool operator==(const IcmpEchoReply&, const IcmpEchoReply&) = default;
};

// The address must be an IP address (IPv4 goes in the 16-byte form).
void AppendIcmpRequest(std::vector<uint8_t>& out, const IcmpEchoRequest& r);
void AppendIcmpReply(std::vector<uint8_t>& out, const IcmpEchoReply& r);
IcmpEchoRequest ParseIcmpRequest(std::span<const uint8_t, kIcmpRequestSize> b);
IcmpEchoReply ParseIcmpReply(std::span<const uint8_t, kIcmpReplySize> b);

// Reads fixed-size records from pieces of any size: Record is IcmpEchoRequest (what a server
// reads) or IcmpEchoReply (what a client reads).
template <class Record>
class IcmpReader {
public:
  static constexpr size_t kSize = std::is_same_v<Record, IcmpEchoRequest> ? kIcmpRequestSize : kIcmpReplySize;

  void Feed(std::span<const uint8_t> bytes);
  // The next whole record; nothing while more bytes are needed.
  std::optional<Record> Next();
  // The body ended: "unexpected EOF" when it ended inside a record.
  Result<void> Finish() const;
  size_t Buffered() const { return buf_.size() - pos_; }

private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

extern template class IcmpReader<IcmpEchoRequest>;
extern template class IcmpReader<IcmpEchoReply>;

}  // namespace lunvo::transport::trusttunnel
