#pragma once
// AmneziaWG's disguise of WireGuard messages: junk datagrams and special packets before each
// handshake initiation, random paddings in front of each message kind, and the message type
// field replaced by configured header values (a number, or a "low-high" range picked at random).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "transport/wireguard/config.h"

namespace lunvo::transport::wireguard {

class Obfuscator {
public:
  static Result<Obfuscator> Make(const AmneziaParams& p);
  // What goes out before an initiation: the special packets i1..i5 in order, then jc junk
  // datagrams of jmin..jmax random bytes.
  std::vector<std::vector<uint8_t>> Prelude();
  // Writes a header value of the kind's range over the message's first 4 bytes. A handshake
  // message gets it before its MACs: a peer checks them over the message as sent.
  void SetHeader(std::span<uint8_t> msg, MessageType kind);
  // The message with its kind's random padding in front (the padding lies outside the MACs).
  std::vector<uint8_t> Pad(std::span<const uint8_t> msg, MessageType kind) const;

  // A received datagram: its kind, and the message behind the padding with the header value
  // as received (the MACs are checked on these bytes).
  struct Received {
    MessageType kind;
    std::vector<uint8_t> msg;
  };
  // Nothing for junk, special packets and strangers.
  std::optional<Received> Unwrap(std::span<const uint8_t> datagram) const;

private:
  struct Range {
    uint32_t low = 0, high = 0;
    bool Contains(uint32_t v) const { return v >= low && v <= high; }
  };
  AmneziaParams p_;
  Range h_[4];
  std::size_t pad_[4] = {};
  uint32_t counter_ = 0;
};

// Parses a special packet's tag text ("<b 0x...>", "<r N>", "<rc N>", "<rd N>", "<t>", "<c>").
Result<std::vector<uint8_t>> BuildSpecialPacket(std::string_view tags, uint32_t counter);

}  // namespace lunvo::transport::wireguard
