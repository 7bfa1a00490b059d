#pragma once
// The DHCPv4 messages the DNS client needs: a DISCOVER to build and the OFFER it reads back.
// Parsing takes datagrams from the local network, so every length is checked before use.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace lunvo::component::dhcp {

inline constexpr uint8_t kOpRequest = 1;
inline constexpr uint8_t kOpReply = 2;

inline constexpr uint8_t kOptionPad = 0;
inline constexpr uint8_t kOptionSubnetMask = 1;
inline constexpr uint8_t kOptionRouter = 3;
inline constexpr uint8_t kOptionDomainNameServer = 6;
inline constexpr uint8_t kOptionDomainName = 15;
inline constexpr uint8_t kOptionOverload = 52;
inline constexpr uint8_t kOptionMessageType = 53;
inline constexpr uint8_t kOptionParameterRequestList = 55;
inline constexpr uint8_t kOptionEnd = 255;

enum class MessageType : uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

// The fixed part before the options: 236 bytes of header and the 4-byte magic cookie.
inline constexpr size_t kFixedSize = 240;
// BOOTP relays may drop shorter messages, so a built message is padded to this size.
inline constexpr size_t kMinMessageSize = 300;

struct Message {
  uint8_t op = 0;
  uint8_t htype = 0;
  uint8_t hlen = 0;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  std::array<uint8_t, 4> ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  std::array<uint8_t, 16> chaddr{};
  // Options by code; several instances of one code are joined in order (RFC 3396), and with
  // option overload (52) the options carried in the file and sname fields are included.
  std::map<uint8_t, std::vector<uint8_t>> options;

  // Option 53; absent or not one byte long gives nothing.
  std::optional<MessageType> Type() const;
  // Option 6 split into 4-byte IPv4 addresses; empty when absent or not a multiple of 4 long.
  std::vector<std::array<uint8_t, 4>> DomainNameServers() const;
};

// A DISCOVER for hwaddr (at most 16 bytes): broadcast flag set, message type DISCOVER and a
// parameter request list asking for subnet mask, router, domain name and name servers.
Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hwaddr, uint32_t xid);

// Any DHCPv4 message: the fixed part, the magic cookie and well-formed options up to the end
// option (or the end of the datagram).
Result<Message> ParseMessage(std::span<const uint8_t> data);

}  // namespace lunvo::component::dhcp
