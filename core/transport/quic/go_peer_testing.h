#pragma once
// The quic-go peer of the QUIC protocol tests (testdata/quic_peer), built with Debian's Go and
// quic-go, started on loopback with a role and flags, and read back through its report file:
// one line per event it saw on the wire. Linked by tests only.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "component/tls/tls_testing.h"
#include "testing/peers.h"

namespace lunvo::transport::quic::quictest {

// Builds the Go program of testdata/<name> into dir and gives its path; empty, with why set,
// when Debian's Go or quic-go is missing or the build fails (why then starts "go build failed").
std::string BuildGoProgram(const std::string& name, const std::string& dir, std::string& why);

class QuicGoPeer {
public:
  // Builds and starts the peer in role on 127.0.0.1 with the leaf of pki (server roles) and the
  // extra flags; an empty role starts nothing (for RunOnce). Ready() is false (why set) when it
  // could not be built; a test then skips, or fails when the build itself failed.
  QuicGoPeer(const std::string& role, const component::tls::tlstest::Pki& pki, std::vector<std::string> flags);

  bool Ready() const { return !bin_.empty(); }
  bool BuildFailed() const { return why_.starts_with("go build failed"); }
  const std::string& Why() const { return why_; }
  uint16_t Port() const { return port_; }
  // Runs another instance of the peer (the "client" role, say) to its end, bounded by limit.
  // True when it exited with status 0.
  bool RunOnce(const std::string& role, std::vector<std::string> flags, std::chrono::seconds limit);

  // The report's lines so far.
  std::vector<std::string> Lines() const;
  size_t Count(const std::string& line) const;
  // Waits (bounded) until the report holds at least n copies of line.
  bool WaitFor(const std::string& line, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits (bounded) for a line that starts with prefix and gives it (empty when none came).
  std::string WaitForPrefix(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
  component::tls::tlstest::TempDir dir_;
  std::string why_;
  std::string bin_;
  std::string report_;
  uint16_t port_ = 0;
  lunvo::testing::Process proc_;
};

}  // namespace lunvo::transport::quic::quictest
