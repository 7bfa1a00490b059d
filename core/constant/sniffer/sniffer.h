#pragma once
// Traffic sniffers: find the domain a flow is for in its first payload.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/base/error.h"
#include "constant/metadata.h"
#include "constant/nat.h"
#include "constant/network.h"

namespace lunvo::constant::sniffer {

class Sniffer {
public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The domain in the first payload; data is not modified.
  virtual Result<std::string> SniffData(std::span<const std::byte> data) const = 0;
  // TCP, UDP, or All for both.
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Records a sniffed domain in the metadata.
using ReplaceDomain = std::function<void(Metadata& metadata, const std::string& domain)>;

// A sniffer that needs several packets.
class MultiPacketSniffer {
public:
  virtual ~MultiPacketSniffer() = default;
  // Wraps a session sender so packets pass through the sniffer until it finds the domain, then
  // calls replace.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace lunvo::constant::sniffer
