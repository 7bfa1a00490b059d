#pragma once
// Helpers for the listener tests: the real dispatcher routed DIRECT, curl runs, and a blocking
// loopback client with time limits. Test-only.

#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "constant/metadata.h"

#include "constant/tunnel.h"
#include "listener/auth/auth.h"
#include "listener/config/auth_server.h"

namespace lunvo::listener::testing {

// The settings of an enabled listener on 127.0.0.1, on a port the kernel picks, checking store.
inline config::AuthServer LoopbackAuthServer(auth::AuthStorePtr store = auth::Default()) {
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = std::move(store);
  return cfg;
}

// Routes every connection of the process's dispatcher DIRECT while it lives.
class ScopedDirect {
public:
  ScopedDirect();
  ~ScopedDirect();
};

struct CurlResult {
  int exitCode = -1;
  std::string out;  // stdout (the body, or what -w prints)
};
// Runs curl with the given arguments (no shell), bounded to 15 s unless the arguments give their
// own --max-time.
CurlResult Curl(const std::vector<std::string>& args);

// A blocking TCP client to 127.0.0.1:port whose reads give up after the time limit.
class Client {
public:
  explicit Client(uint16_t port, int timeoutMs = 5000);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& s);
  bool Send(const std::vector<uint8_t>& b) { return Send(std::string(b.begin(), b.end())); }
  // Exactly n bytes, or fewer when the peer closed or the time ran out.
  std::string Recv(size_t n);
  // Everything until the peer closes (or the time limit).
  std::string RecvAll();
  // True when the peer closed without sending anything more.
  bool ClosedByPeer();
  void ShutdownWrite();
  uint16_t LocalPort() const;
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

// A dispatcher that keeps the payload of the first datagram it is handed (and closes every
// connection): what a listener passed on, byte for byte.
class FirstDatagram final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override;
  constant::NatTable& NatTable() override;
  std::mutex mu;
  std::optional<std::string> got;  // guarded by mu
  std::promise<void> arrived;      // set when got is
};

// The destinations a client can name (in its Metadata, or as the address of a datagram), and
// what the rules must see of each: a name, one with a trailing dot, an IP literal given as a
// name, IPv4, IPv4-mapped IPv6 and IPv6.
struct DestinationForm {
  const char* name;
  std::string host;  // a name (or an IP literal given as one)...
  std::string ip;    // ...or an IP
  std::string wantHost, wantIP;
  // The client's record of it, to port.
  constant::Metadata Metadata(uint16_t port) const;
  // The address of a datagram to it.
  Addr DatagramTarget(uint16_t port) const;
};
const std::vector<DestinationForm>& DestinationForms();

// A dispatcher that keeps a copy of every record it is handed, for streams and datagrams alike
// (closing each connection and dropping each datagram), as its rules would read it: after the
// dispatcher's own clean-up (an IP literal given as a name becomes the IP, IPs unmapped).
class MetadataRecorder final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTable& NatTable() override;
  // The records so far, once there are at least n of them or after 5 s.
  std::vector<constant::Metadata> WaitFor(size_t n);

private:
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;  // guarded by mu_
};

// Run in a child process of its own (it exhausts the process's descriptors): a client waits in
// the backlog of the listener on port while every accept fails with EMFILE; checks that the
// accept loops back off instead of spinning (they may use under 150 ms of CPU in a second).
// The client's socket is made before the descriptors run out, so that no background thread of
// the process can take the one left for it.
void ExpectAcceptLoopsBackOff(uint16_t port);

// Runs the test named by filter in a child copy of this test program with LUNVO_BACKOFF_CHILD
// set (60 s at most); a failure reports the child's output.
void RunBackoffChild(const std::string& filter);

}  // namespace lunvo::listener::testing
