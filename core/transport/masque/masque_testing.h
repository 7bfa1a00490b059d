#pragma once
// Test support: a CONNECT-IP server of the service's variant over HTTP/2 (and HTTP/3), and a TUN
// device in the test program's own network namespace that the server forwards the tunnel's
// packets into, so real programs (nginx, socat) answer behind it. Linked by tests only.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/netip.h"
#include "component/h2/session.h"
#include "component/h3/settings.h"
#include "transport/masque/capsules.h"
#include "transport/masque/tls_config.h"

namespace lunvo::transport::masque::masquetest {

// A fresh P-256 key pair; Der gives the forms the outbound's options take (SEC 1 private key,
// PKIX public key).
EcKey NewEcKey();
std::string PrivateKeyDer(const EcKey& key);
std::string PublicKeyDer(const EcKey& key);
// An RSA key, for certificates whose key is not ECDSA.
EcKey NewRsaKey();
// A self-signed certificate (DER) of key, signed by signer.
std::string SelfSignedDer(const EcKey& key, const EcKey& signer);

// A TUN device in the current network namespace holding address/prefix and up; packets the
// kernel routes into it go to the sink, and Write puts a packet out of it into the kernel.
class Tun {
public:
  static Result<std::unique_ptr<Tun>> Open(std::string name, Prefix address);
  ~Tun();
  void SetSink(std::function<void(std::vector<uint8_t>)> sink);
  void Write(std::span<const uint8_t> packet);

  struct State;

private:
  Tun() = default;
  std::shared_ptr<State> s_;
};

struct ServerOptions {
  EcKey serverKey;  // the certificate's key, which the client pins
  EcKey clientKey;  // the key the client's certificate must hold (empty: any)
  // What the server sends after its 200: ADDRESS_ASSIGN of these, ROUTE_ADVERTISEMENT of these.
  std::vector<AddressEntry> assign;
  std::vector<AddressRange> routes;
  int status = 200;
  // Sent raw on the response body after the capsules above (a test's crafted capsules).
  std::vector<uint8_t> extra;
};

// What the server saw of each request.
struct Seen {
  component::h2::Headers head;
  bool keyMatched = false;
};

class Server {
public:
  // Listens for HTTP/2 over TLS on 127.0.0.1 (TCP port H2Port()) and for HTTP/3 (UDP port
  // H3Port()); both ask for the client's certificate and refuse one of another key.
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();
  uint16_t H2Port() const;
  uint16_t H3Port() const;
  // HTTP/3: the routes the client advertised last, and its SETTINGS values for HTTP datagrams
  // and the service's identifier (those it sent).
  std::vector<AddressRange> ClientRoutes() const;
  std::vector<component::h3::Setting> ClientSettings() const;
  // Packets the tunnels deliver (one IP packet each, as the client sent it).
  void SetPacketSink(std::function<void(std::vector<uint8_t>)> sink);
  // Sends a packet to the newest tunnel (dropped when there is none).
  void Deliver(std::span<const uint8_t> packet);
  // Writes bytes as they are on the newest tunnel's response body (a crafted capsule).
  void InjectRaw(std::vector<uint8_t> bytes);
  // HTTP/3: one QUIC datagram of exactly these bytes on the newest tunnel's connection, and
  // that tunnel's request stream id (-1: none).
  void DeliverFrame(std::vector<uint8_t> frame);
  int64_t NewestStreamId() const;
  // Tunnels whose request stream is still read.
  int OpenTunnels() const;
  // Ends every tunnel's stream and connection (the server keeps listening).
  void DropTunnels();
  std::vector<Seen> SeenRequests() const;
  int Tunnels() const;
  int RefusedHandshakes() const;
  // Datagram capsules received (every one, also those the sink took).
  size_t PacketsIn() const;

  struct State;

private:
  Server() = default;
  std::shared_ptr<State> s_;
};

}  // namespace lunvo::transport::masque::masquetest
