#pragma once
// SOCKS version 4 (with 4a) and 5 on one TCP port, and the SOCKS5 UDP relay on a UDP socket of
// the same address. A UDP ASSOCIATE connection opens an association of (local port, client IP)
// for as long as it stays open; the relay accepts datagrams only from associated clients.

#include <atomic>
#include <memory>
#include <string>

#include "common/base/socket_conn.h"
#include "common/net/buffered_conn.h"
#include "constant/tunnel.h"
#include "listener/front/front.h"

namespace lunvo::listener::socks {

using front::AdditionsPtr;

// The SOCKS TCP listener (default inbound name "DEFAULT-SOCKS").
using Listener = front::Listener;
Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions = {});

// Serves a connection whose first byte is still unread. The negotiation runs under the
// connection's deadline (the front's handshake deadline), which is cleared once it succeeds.
Task<void> HandleSocks4(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                        AdditionsPtr additions);
Task<void> HandleSocks5(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                        AdditionsPtr additions);
// The front's handler: dispatches on the first byte (4 or 5; anything else closes).
Task<void> handleSocks(NetConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store, AdditionsPtr additions);

class UDPListener {
public:
  ~UDPListener();
  std::string Address() const;
  std::string RawAddress() const { return addr_; }
  Result<void> Close();

private:
  friend Result<std::shared_ptr<UDPListener>> NewUDP(const std::string&, constant::Tunnel&, adapter::inbound::Additions);
  static Task<void> receiveLoop(std::shared_ptr<UdpConn> pc, std::shared_ptr<std::atomic<bool>> closed,
                                constant::Tunnel* tunnel, AdditionsPtr additions);
  std::shared_ptr<UdpConn> packetConn_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Opens the relay socket (default inbound name "DEFAULT-SOCKS" without additions).
Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel& tunnel,
                                            adapter::inbound::Additions additions = {});

// The association table, exposed for tests: open UDP ASSOCIATE connections per (local port,
// client IP).
int AssociationCount(uint16_t localPort, const IpAddr& client);

}  // namespace lunvo::listener::socks
