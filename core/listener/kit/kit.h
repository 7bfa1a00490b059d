#pragma once
// What every local listener needs before it hands traffic to the dispatcher: the additions that
// tag a connection's Metadata, builders that turn an accepted connection or a received datagram
// and its SOCKS-form target into a Metadata, the LAN admission and skip-auth client checks, and
// listening TCP and UDP sockets whose accept and receive loops honour Close from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/base/addr.h"
#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "common/base/socket_conn.h"
#include "constant/inbound_type.h"
#include "constant/metadata.h"
#include "constant/udp_packet.h"

namespace lunvo::listener::kit {

// Fills fields of a new Metadata; applied in order after the builder's own fields.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// Changes nothing: keeps a slot that a later addition replaces.
Addition Placeholder();
void ApplyAdditions(constant::Metadata& metadata, const Additions& additions);

// The destination of a SOCKS-form address (type 1, 3 or 4); a record without destination for
// anything else.
constant::MetadataPtr parseSocksAddr(std::span<const uint8_t> target);

struct ConnMetadata {
  NetConnPtr conn;
  constant::MetadataPtr metadata;
};
// A TCP connection of the given inbound type to target; source and inbound addresses come from
// `source` (the client connection), which may differ from conn (an in-memory pipe end).
constant::MetadataPtr NewSocketMetadata(std::span<const uint8_t> target, const NetConn& source, constant::Type type,
                                        const Additions& additions);
ConnMetadata NewSocket(std::span<const uint8_t> target, NetConnPtr conn, constant::Type type,
                       const Additions& additions);
// A UDP packet of the given inbound type to target.
constant::MetadataPtr NewPacketMetadata(std::span<const uint8_t> target, const constant::UDPPacket& packet,
                                        constant::Type type, const Additions& additions);

// ---- client checks ----
using PrefixList = std::vector<Prefix>;
void SetSkipAuthPrefixes(PrefixList prefixes);
void SetAllowedIPs(PrefixList prefixes);
void SetDisAllowedIPs(PrefixList prefixes);
// True when the client is admitted (despite the name): its IP lies in an allowed prefix and in
// no disallowed prefix. With no allowed list configured everybody is allowed.
bool IsRemoteAddrDisAllowed(const Addr& addr);
// True when the client's IP lies in a skip-authentication prefix.
bool SkipAuthRemoteAddr(const Addr& addr);

// ---- sockets ----

// Back-off between repeated accept or receive errors (descriptor exhaustion and the like): 5 ms
// doubling up to 1 s, reset by a success, so a failing socket does not spin a thread.
class ErrorBackoff {
public:
  std::chrono::milliseconds Next();
  void Reset() { delay_ = std::chrono::milliseconds(0); }

private:
  std::chrono::milliseconds delay_{0};
};

// A listening TCP socket. Accept runs on the listener's strand; Close may be called from any
// thread and ends a pending Accept with errors::NetClosed().
class TcpListener final : public NetListener {
public:
  static Result<std::unique_ptr<TcpListener>> Listen(asio::any_io_executor ex, const std::string& address);
  ~TcpListener() override;
  Task<Result<NetConnPtr>> Accept() override;
  Result<void> Close() override;
  Addr ListenAddr() const override { return addr_; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  bool Closed() const { return state_->closed.load(); }

private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(s), acceptor(s) {}
    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::acceptor acceptor;
    std::atomic<bool> closed{false};
    int fd = -1;  // for the shutdown that Close does at once, from any thread
  };
  TcpListener(asio::any_io_executor ex, std::shared_ptr<State> st, Addr addr)
      : ex_(std::move(ex)), state_(std::move(st)), addr_(std::move(addr)) {}
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
  Addr addr_;
};

// A bound UDP socket for "host:port" (empty host: every address).
Result<std::unique_ptr<UdpConn>> ListenUDP(asio::any_io_executor ex, const std::string& address);

// "host:port" to an endpoint: an empty host or "0.0.0.0"-like literal binds every address of that
// family (empty: dual-stack). Host names are resolved by nothing here: they fail.
Result<AddrPort> ParseListenAddress(const std::string& address, bool* anyHost);

}  // namespace lunvo::listener::kit
