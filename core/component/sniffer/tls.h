#pragma once
// The TLS sniffer: the server name (SNI) of a ClientHello. ReadClientHello is shared with the
// QUIC sniffer, which feeds it the ClientHello reassembled from CRYPTO frames. Every length is
// checked against the bytes given; nothing is read past them.

#include <span>
#include <string>

#include "component/sniffer/base.h"

namespace lunvo::component::sniffer {

// The server name of the first TLS record; the need-more-data error (length 5 + record length)
// when the record is not complete.
Result<std::string> SniffTLS(std::span<const std::byte> data);

// The server name of one ClientHello handshake message, from its 4-byte handshake header on.
Result<std::string> ReadClientHello(std::span<const std::byte> h);

class TLSSniffer final : public BaseSniffer {
public:
  explicit TLSSniffer(Ports ports) : BaseSniffer(PortsOrDefault(std::move(ports), 443), NetWork::TCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override {
    return SniffTLS(data);
  }
  NetWork SupportNetwork() const override { return NetWork::TCP; }
};

}  // namespace lunvo::component::sniffer
