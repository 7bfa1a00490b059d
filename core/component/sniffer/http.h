#pragma once
// The HTTP sniffer: the host name from the Host header of a plain HTTP request. A pure function
// of the peeked bytes; it never asks for more data.

#include <span>
#include <string>

#include "component/sniffer/base.h"

namespace lunvo::component::sniffer {

// The lower-cased Host header value without its port; "host is ip" for an address; "not an
// HTTP method" / "not enough information for making a decision" when the data does not start
// a request or holds no Host header.
Result<std::string> SniffHTTP(std::span<const std::byte> data);

class HTTPSniffer final : public BaseSniffer {
public:
  explicit HTTPSniffer(Ports ports) : BaseSniffer(PortsOrDefault(std::move(ports), 80), NetWork::TCP) {}
  std::string Protocol() const override { return "http1"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override {
    return SniffHTTP(data);
  }
  NetWork SupportNetwork() const override { return NetWork::TCP; }
};

}  // namespace lunvo::component::sniffer
