#pragma once
// Real peers for tests, started on loopback and stopped (by process group) when the object
// goes away: a socat TCP echo, a socat UDP echo and an nginx with a test configuration.
// Test-only: no engine library links this.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lunvo::testing {

// Ends a child of this process and reaps it: SIGTERM to it and to its process group, then,
// when it has not ended within grace, SIGKILL to both. A peer that hangs in its own signal
// handler (socat can) is killed rather than waited for. Does nothing for pid <= 0.
void EndProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// A spawned process in its own process group.
class Process {
public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

// A loopback port free for TCP and UDP at the moment of the call, from below the kernel's
// ephemeral range, so that sockets bound to port 0 meanwhile are never given it.
uint16_t FreePort(bool udp);
// A blocking TCP connection to 127.0.0.1:port (close-on-exec, so that no child a test starts
// holds it open). A non-zero timeout bounds the connect, each send and each receive. The
// descriptor, or -1 when the connect fails.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// True when a TCP connection to 127.0.0.1:port succeeds within timeoutMs.
bool WaitTcp(uint16_t port, int timeoutMs = 5000);
// The same for an IPv4 loopback address other than 127.0.0.1.
bool WaitTcpOn(const std::string& host, uint16_t port, int timeoutMs = 5000);
// IPv4 TCP sockets of this network namespace whose remote port is port and whose state is the
// kernel's state number (1 established, 2 SYN sent), from /proc/net/tcp.
int TcpSocketsTo(uint16_t port, int state);
bool HaveProgram(const std::string& name);

struct SocatTcpEcho {
  uint16_t port = 0;
  Process proc;
  // Starts the echo; port stays 0 when socat could not be started.
  static SocatTcpEcho Start();
};

// A UDP echo on 127.0.0.1 that sends every datagram back to its sender.
struct UdpEcho {
  uint16_t port = 0;
  Process proc;
  // Starts the echo; port stays 0 when it could not be started.
  static UdpEcho Start();
};

// nginx serving: /ok 200 "ok", /nocontent 204, /redirect 301 to /ok, /missing 404, each
// request logged to access.log in its prefix directory.
struct Nginx {
  uint16_t port = 0;
  std::string prefix;
  Process proc;
  static Nginx Start();
  // nginx listening on listenHost (a loopback address) with the given server-block body and
  // extra http-block lines (log formats, ...); its document root is prefix + "/www".
  static Nginx StartWith(const std::string& serverBody, const std::string& httpExtra = "",
                         const std::string& listenHost = "127.0.0.1");
  // The number of requests nginx has logged so far. nginx logs a request after it has sent the
  // response, so a client that has its answer may still find the line missing.
  int RequestCount() const;
  // RequestCount once it reaches atLeast, or when 5 s have passed.
  int WaitRequestCount(int atLeast) const;
  ~Nginx();
  Nginx() = default;
  Nginx(Nginx&&) = default;
};

}  // namespace lunvo::testing
