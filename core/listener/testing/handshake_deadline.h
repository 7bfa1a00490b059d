#pragma once
// Support for the handshake-deadline tests: a scoped deadline, and clients that stall a
// listener's handshake. Each client connects to 127.0.0.1:port, sends a prefix and then nothing
// more, or one more byte every interval (a slowloris head), reads and drops whatever comes back,
// and notes when the listener closes it. One thread drives them all with poll, so hundreds cost
// no thread each. Test-only.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "constant/tunnel.h"
#include "listener/kit/kit.h"

namespace lunvo::listener::testing {

// Sets the listeners' handshake timeout for the scope, then puts the default back.
class ScopedHandshakeTimeout {
public:
  explicit ScopedHandshakeTimeout(std::chrono::steady_clock::duration d) { kit::SetHandshakeTimeout(d); }
  ~ScopedHandshakeTimeout() { kit::SetHandshakeTimeout(kit::kDefaultHandshakeTimeout); }
  ScopedHandshakeTimeout(const ScopedHandshakeTimeout&) = delete;
  ScopedHandshakeTimeout& operator=(const ScopedHandshakeTimeout&) = delete;
};

// A dispatcher that echoes every connection it is handed through the connection's own Read and
// Write, as a copy relay would (a splice between plain sockets never looks at deadlines): a
// deadline left on a handed-over connection cuts the echo. Datagrams are dropped.
class EchoTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTable& NatTable() override;
};

class SlowClients {
public:
  // trickle zero: nothing is sent after prefix. The byte trickled is 'x'.
  SlowClients(uint16_t port, size_t count, std::string prefix,
              std::chrono::milliseconds trickle = std::chrono::milliseconds(0));
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Clients whose connect succeeded.
  size_t Connected() const { return connected_; }
  // Clients the listener has closed so far.
  size_t Closed() const;
  // Waits (at most limit) until the listener has closed every connected client; gives the
  // longest time a client lived from its connect to its close, nullopt when one is still open.
  std::optional<std::chrono::milliseconds> WaitAllClosed(std::chrono::milliseconds limit);
  // The shortest such time among the clients closed so far (nullopt when none is).
  std::optional<std::chrono::milliseconds> ShortestLife() const;

private:
  struct Peer {
    int fd = -1;
    std::chrono::steady_clock::time_point connected;
    std::optional<std::chrono::milliseconds> life;  // set when the listener closed it
  };
  void run();

  std::chrono::milliseconds trickle_;
  size_t connected_ = 0;
  mutable std::mutex mu_;
  std::vector<Peer> peers_;  // guarded by mu_ (fds are only used by the thread after start)
  bool stop_ = false;        // guarded by mu_
  std::thread thread_;
};

// One case of a stall test: what the client sends at once, then one more byte every trickle
// (zero: nothing more).
struct StallCase {
  const char* name;
  std::string prefix;
  std::chrono::milliseconds trickle{0};
};
inline std::string StallCaseName(const ::testing::TestParamInfo<StallCase>& i) { return i.param.name; }

// Connects one client to 127.0.0.1:port that sends prefix and then trickles, and expects the
// listener to close it at deadline counted from the connect: not before deadline - 50 ms, not
// after deadline + 2 s. The handshake timeout is the caller's to set, before its listener
// starts if it must.
void ExpectClosedAtHandshakeDeadline(uint16_t port, const std::string& prefix, std::chrono::milliseconds trickle,
                                     std::chrono::milliseconds deadline);

// Connects a client to 127.0.0.1:port that sends nothing and waits until the listener closes
// it: the proof that a handshake deadline counted from an accept made now has passed, and so
// has every one counted from an earlier accept. False when it was not closed within 5 s.
bool HandshakeDeadlinePassed(uint16_t port);

}  // namespace lunvo::listener::testing
