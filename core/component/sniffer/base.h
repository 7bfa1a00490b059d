#pragma once
// The common part of every sniffer (port list and network) and the sniffers' error values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/base/error.h"
#include "common/utils/ranges.h"
#include "constant/network.h"
#include "constant/sniffer/sniffer.h"

namespace lunvo::component::sniffer {

using Ports = common::utils::IntRanges<uint16_t>;
using constant::NetWork;

// "not enough information for making a decision"
const Error& ErrNoClue();
// "not an HTTP method"
const Error& ErrNotHTTPMethod();
// "not TLS header": no handshake record, or no server name in a ClientHello
const Error& ErrNotTLSHeader();
// "not client hello"
const Error& ErrNotClientHello();
// "host is ip"
const Error& ErrHostIsIP();
// "unsupported sniffer"
const Error& ErrUnsupportedSniffer();

// The need-more-data error: "<wrapped>, need at least length: <length>", where length is the
// total number of bytes the parser needs. Unwrapping gives the wrapped error.
Error NeedAtLeastData(size_t length, Error wrapped);
// The length a need-more-data error asks for; nullopt for any other error.
std::optional<size_t> NeedAtLeastLength(const Error& err);

class BaseSniffer : public constant::sniffer::Sniffer {
public:
  BaseSniffer(Ports ports, NetWork network) : ports_(std::move(ports)), network_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const std::byte>) const override { return Fail("TODO"); }
  NetWork SupportNetwork() const override { return network_; }
  // True when the list is empty or some inclusive range holds port.
  bool SupportPort(uint16_t port) const override;

private:
  Ports ports_;
  NetWork network_;
};

// The given ports, or the one default port when the list is empty.
Ports PortsOrDefault(Ports ports, uint16_t defaultPort);

}  // namespace lunvo::component::sniffer
