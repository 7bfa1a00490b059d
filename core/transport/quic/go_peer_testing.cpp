/*
 * Compiles a Go test program with the system's Go tools, runs it as a child process and follows
 * what it saw through a text report. BuildGoProgram shells out to the compiler, and the QuicGoPeer
 * constructor builds, writes the key files and starts the peer in that order, stopping early when
 * there is no binary. The peer's process and the runs of RunOnce are given the same report file,
 * which the waiting methods poll by reading it whole through Lines().
 */
#include "transport/quic/go_peer_testing.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/base/testing/testing.h"

namespace lunvo::transport::quic::quictest {

std::string BuildGoProgram(const std::string& name, const std::string& dir, std::string& why) {
  if (!std::filesystem::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go")) {
    why = "quic-go (package golang-github-lucas-clemente-quic-go-dev) is missing";
    return {};
  }
  if (!lunvo::testing::HaveProgram("go")) {
    why = "Go (package golang-go) is missing";
    return {};
  }
  // One compiler cache for every test of the build tree: the first build compiles quic-go, the
  // later ones only link (Go's cache is safe for concurrent builds).
  std::string out = dir + "/" + name;
  // GO111MODULE=off makes Go resolve imports from GOPATH, where the Debian package puts quic-go,
  // so nothing is downloaded. HOME points into dir, which keeps the user's own Go settings out.
  std::string cmd = std::string("cd ") + LUNVO_QUIC_TESTDATA + "/" + name + " && GO111MODULE=off GOENV=off HOME=" + dir +
                    " GOPATH=/usr/share/gocode GOCACHE=" + LUNVO_GO_CACHE + " GOFLAGS= timeout 240 go build -o " + out +
                    " . > " + dir + "/build.log 2>&1";
  // A build that runs past the 240 seconds ends here too, because timeout then exits with a
  // non-zero status.
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream f(dir + "/build.log");
    why = "go build failed: " + std::string(std::istreambuf_iterator<char>(f), {});
    return {};
  }
  return out;
}

QuicGoPeer::QuicGoPeer(const std::string& role, const component::tls::tlstest::Pki& pki,
                       std::vector<std::string> flags) {
  bin_ = BuildGoProgram("quic_peer", dir_.path(), why_);
  if (bin_.empty()) return;
  auto key = dir_.Write("key.pem", pki.leaf.key_pem);
  auto cert = dir_.Write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
  // Created empty before the peer starts, so Lines() has a file to read from the beginning.
  report_ = dir_.Write("report.txt", "");
  if (role.empty()) return;
  port_ = lunvo::testing::FreePort(true);
  std::vector<std::string> argv = {bin_, "-role", role, "-listen", "127.0.0.1:" + std::to_string(port_),
                                   "-cert", cert, "-key", key, "-report", report_};
  argv.insert(argv.end(), flags.begin(), flags.end());
  proc_ = lunvo::testing::Process(argv);
}

bool QuicGoPeer::RunOnce(const std::string& role, std::vector<std::string> flags, std::chrono::seconds limit) {
  std::string cmd = "timeout " + std::to_string(limit.count()) + " " + bin_ + " -role " + role + " -report " + report_;
  for (auto& f : flags) cmd += " '" + f + "'";
  cmd += " >> " + dir_.path() + "/run.log 2>&1";
  int rc = std::system(cmd.c_str());
  // std::system gives a wait status, not an exit code, so it is unpacked first. A run cut off by
  // timeout exits with 124 and counts as failed.
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::vector<std::string> QuicGoPeer::Lines() const {
  std::vector<std::string> out;
  std::ifstream f(report_);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

size_t QuicGoPeer::Count(const std::string& line) const {
  size_t n = 0;
  // Whole lines are compared; a line that merely starts with the text is not counted.
  for (auto& l : Lines()) n += l == line;
  return n;
}

bool QuicGoPeer::WaitFor(const std::string& line, size_t n, std::chrono::milliseconds limit) const {
  return ::lunvo::common::base::testing::Eventually([&] { return Count(line) >= n; }, limit);
}

std::string QuicGoPeer::WaitForPrefix(const std::string& prefix, std::chrono::milliseconds limit) const {
  std::string found;
  ::lunvo::common::base::testing::Eventually(
      [&] {
        for (auto& l : Lines()) {
          if (l.starts_with(prefix)) {
            found = l;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

}  // namespace lunvo::transport::quic::quictest
