#pragma once
// The gost relay client: each proxied connection or UDP session gets its own connection to the
// relay server (optionally inside TLS, optionally as the one stream of an smux session of its
// own), asks it for a TCP destination or for one UDP target, and then carries that traffic.

#include <memory>
#include <string>

#include "constant/adapter.h"

namespace lunvo::transport::gost {

struct RelayOption {
  std::string Server;
  int64_t Port = 0;
  bool Forward = false;  // the server picks the target: requests carry no address
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

// The TLS server name for a relay address: SNI, else Server, else the address's host.
std::string RelayServerName(const RelayOption& option, std::string_view relayAddr);

class RelayDialer final : public constant::Dialer {
public:
  RelayDialer(constant::DialerPtr base, RelayOption option) : base_(std::move(base)), option_(std::move(option)) {}

  // A stream to address ("host:port") through the relay. Only "tcp*" networks.
  Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // Datagrams to and from target, and only target, through the relay. Only "udp*" networks;
  // address plays no part.
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              AddrPort target) override;

  const RelayOption& Option() const { return option_; }

private:
  // The relay connection for destination text d, with TLS and smux as configured.
  Task<Result<NetConnPtr>> dialRelayServer(Context ctx, const std::string& d);
  // Connects, sends the request, reads the response; closes the connection on failure.
  Task<Result<NetConnPtr>> open(Context ctx, const std::string& d, bool udp, const std::string& target);

  constant::DialerPtr base_;
  RelayOption option_;
};

// The packet view of an established UDP relay connection bound to target (exposed for tests).
NetPacketConnPtr NewRelayPacketConn(NetConnPtr&& conn, AddrPort target);

// Reads a relay response from conn: the head, then the announced feature bytes, dropped.
Task<Result<void>> ReadRelayResponse(NetConn& conn);

}  // namespace lunvo::transport::gost
