#pragma once
// The Shadowsocks server machinery every method shares: the listening sockets of each address,
// the accept and datagram loops, the hand-off of each decoded stream and datagram to the shared
// inbound handler. What a method does with the bytes is its Service; the classic cipher table
// is one (classic.h), the 2022 methods another (listener/sing_shadowsocks).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/base/netconn.h"
#include "constant/tunnel.h"
#include "constant/udp_packet.h"
#include "listener/config/servers.h"
#include "listener/handler/handler.h"

namespace lunvo::listener::shadowsocks {

class Service {
public:
  virtual ~Service() = default;
  struct Stream {
    NetConnPtr conn;  // the decrypted stream, positioned after the request
    Addr destination;
    std::string user;  // empty when the method names no user
  };
  // Decrypts an accepted stream and reads its request. The caller bounds it in time; an error
  // means the stream is not served (the caller closes it).
  virtual Task<Result<Stream>> OpenStream(NetConnPtr&& conn) const = 0;

  // The socket datagrams are read from and replies written to (a cipher may wrap it).
  virtual NetPacketConnPtr WrapPacketConn(NetPacketConnPtr&& pc) const { return std::move(pc); }
  struct Datagram {
    Addr destination;
    std::vector<std::byte> payload;
    std::string user;
    constant::WriteBackPtr reply;  // answers the sender through pc
  };
  // Opens one datagram (in place) from `from`, read from pc; an error drops it.
  virtual Result<Datagram> OpenPacket(std::span<std::byte> datagram, const Addr& from,
                                      const std::shared_ptr<NetPacketConn>& pc) const = 0;
};
using ServicePtr = std::shared_ptr<const Service>;

// The SOCKS-form address at the start of b as an address (IP or domain); none when malformed.
std::optional<Addr> SocksToAddr(std::span<const uint8_t> b);

// What a stream passes through before its service: the simple-obfs server, the kcptun front
// and the like. Gives the stream to serve, or an error (the stream is then closed).
using StreamFront = std::function<Task<Result<NetConnPtr>>(NetConnPtr)>;
// A task that serves the UDP socket of one address instead of the datagram loop (kcptun): it
// must end once the socket is closed. Each stream it accepts goes to serveStream.
using PacketFront = std::function<Task<void>(std::shared_ptr<NetPacketConn> pc,
                                             std::function<void(NetConnPtr&&)> serveStream)>;

struct Options {
  ServicePtr service;
  StreamFront front;        // none: streams go straight to the service
  bool udp = false;         // a UDP socket on every address
  PacketFront packetFront;  // with udp: what serves each UDP socket (none: the datagram loop)
  bool tcp = true;          // a TCP listener on every address
  // Users the service may name, each with its own handler (InUser set); "" is the anonymous one.
  std::vector<std::string> users;
};

class Server : public std::enable_shared_from_this<Server> {
public:
  // Opens every socket of record.Listen (split at ","), in order (UDP first, then TCP, per
  // address); a failure closes every socket opened so far and is returned.
  static Result<std::shared_ptr<Server>> New(const config::ShadowsocksServer& record, Options options,
                                             constant::Tunnel& tunnel, adapter::inbound::Additions additions);
  ~Server();
  // TCP listeners' addresses in order, then the UDP sockets'.
  std::vector<std::string> AddrList() const;
  // Closes every socket; the last error met, if any. Streams being served go on.
  Result<void> Close();
  std::string Config() const { return record_.String(); }

private:
  Server() = default;
  Task<void> acceptLoop(std::shared_ptr<NetListener> ln, std::weak_ptr<Server> weak);
  void spawnServe(NetConnPtr&& conn);
  Task<void> serve(std::shared_ptr<Server> self, NetConnPtr conn);
  Task<void> packetLoop(std::shared_ptr<NetPacketConn> pc, std::weak_ptr<Server> weak);
  handler::ListenerHandler* handlerFor(const std::string& user) const;

  config::ShadowsocksServer record_;
  Options options_;
  std::map<std::string, handler::ListenerHandlerPtr> handlers_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<NetListener>> listeners_;
  std::vector<std::shared_ptr<NetPacketConn>> udp_;
  std::vector<std::string> tcpAddrs_, udpAddrs_;
};
using ServerPtr = std::shared_ptr<Server>;

// "DEFAULT-SHADOWSOCKS" with empty special rules when additions is empty, else additions.
adapter::inbound::Additions DefaultAdditions(adapter::inbound::Additions additions);

}  // namespace lunvo::listener::shadowsocks
