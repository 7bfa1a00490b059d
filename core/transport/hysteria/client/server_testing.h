#pragma once
// A small Hysteria v1 server for the client's tests: our QUIC listener on one or more loopback
// UDP ports merged into one endpoint (the ports a hopping client spreads over), optionally
// obfuscated, speaking the protocol's server side: the hello check with its message, TCP
// requests dialled to their target and relayed, UDP sessions on a socket each with fragmented
// messages both ways. It records what it saw for the tests. Linked by tests only.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/hysteria/obfs.h"
#include "transport/hysteria/protocol.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::hysteria::hytest {

struct ServerOptions {
  std::string Auth = "secret";
  std::string Welcome = "welcome";
  std::string RefuseMessage = "wrong password";
  uint8_t RefuseByte = 0;  // the OK byte of a refusing hello
  // The rates the hello answers with.
  uint64_t SendBPS = 1'000'000;
  uint64_t RecvBPS = 2'000'000;
  std::shared_ptr<const Obfuscator> Obfs;
  bool WeChat = false;  // under the video-call header (Obfs or none inside it)
  int Ports = 1;        // loopback UDP ports served by the one QUIC endpoint
  quic::Config QUIC;
  std::set<std::string> RefusedHosts;  // TCP requests to these hosts are refused: "blocked"
  bool SilentHello = false;            // read the client's hello and never answer
};

class Server {
public:
  struct Shared;
  static Result<std::unique_ptr<Server>> Start(component::tls::Config tls, ServerOptions o);
  ~Server();

  // The loopback ports in order; Addr() is 127.0.0.1 with the first.
  std::vector<uint16_t> Ports() const;
  AddrPort Addr() const;
  // Every connection whose hello was read, in order, and what its hello carried.
  std::vector<quic::ConnectionPtr> Connections() const;
  std::vector<ClientHello> Hellos() const;
  // How many datagrams each port received.
  std::vector<uint64_t> DatagramsPerPort() const;
  // The client source ports seen.
  std::set<uint16_t> ClientPorts() const;
  // Closes every connection made so far with code and reason (the listener stays).
  void CloseConnections(uint64_t code, const std::string& reason);

private:
  explicit Server(std::shared_ptr<Shared> s);
  std::shared_ptr<Shared> s_;
};

}  // namespace lunvo::transport::hysteria::hytest
