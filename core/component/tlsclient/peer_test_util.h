#pragma once
// Test support: certificates of each key kind written to a temporary directory, TLS servers
// from Debian packages started on loopback, and a client run that fetches one page.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/base/socket_conn.h"
#include "component/tls/cert_pool.h"
#include "component/tls/tls_testing.h"
#include "component/tlsclient/conn.h"
#include "testing/peers.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::component::tlsclient::testutil {

namespace tlstest = lunvo::component::tls::tlstest;

// A root CA and a leaf for "localhost" / 127.0.0.1 of the given key kind ("rsa", "ecdsa",
// "rsa-pss", "ed25519"), made with the openssl command; files live in dir.
struct Pki {
  std::string ca_file, cert_file, key_file;
  std::shared_ptr<const tls::CertPool> roots;
};

inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string readFile(const std::string& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

inline Pki MakePki(const tlstest::TempDir& dir, const std::string& kind, const std::string& name = "localhost") {
  const std::string d = dir.path() + "/" + kind;
  run("mkdir -p " + d);
  std::string alg = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  if (kind == "rsa") alg = "-newkey rsa:2048";
  if (kind == "rsa-pss") alg = "-newkey rsa-pss -pkeyopt rsa_keygen_bits:2048";
  if (kind == "ed25519") alg = "-newkey ed25519";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=TestRoot -keyout " + d +
      "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  run("openssl req " + alg + " -nodes -subj /CN=" + name + " -keyout " + d + "/leaf.key -out " + d + "/leaf.csr");
  const std::string ext = d + "/ext.cnf";
  FILE* f = std::fopen(ext.c_str(), "w");
  std::fprintf(f, "subjectAltName=DNS:%s,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n", name.c_str());
  std::fclose(f);
  run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 30 -out " +
      d + "/leaf.pem -extfile " + ext);
  Pki p{d + "/ca.pem", d + "/leaf.pem", d + "/leaf.key", nullptr};
  p.roots = std::make_shared<tls::CertPool>(tls::ParseCertificatesPEM(readFile(p.ca_file)));
  return p;
}

// A child process in its own process group, killed with its group on destruction; its standard
// output can be read line by line (a thread drains the rest so the child never blocks on it).
class Spawned {
public:
  Spawned() = default;
  Spawned(const std::vector<std::string>& argv, bool capture) {
    int fds[2] = {-1, -1};
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (capture) {
      ::close(fds[1]);
      out_ = ::fdopen(fds[0], "r");
    }
  }
  ~Spawned() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_) std::fclose(out_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  bool Alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The next line of the child's output (without the line end); nullopt at its end.
  std::optional<std::string> Line() {
    if (!out_) return std::nullopt;
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out_)) return std::nullopt;
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return l;
  }
  void DrainOutput() {
    if (!out_) return;
    drain_ = std::thread([f = out_] {
      char buf[4096];
      while (std::fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
  }

private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread drain_;
};

// A server process on loopback. `openssl s_server` binds port 0 and reports the port it got;
// other servers get a port found free just before and must still be running once it answers
// (a server that lost the port to a parallel test exits, and another one is started).
// argv's "{port}" is replaced.
struct Server {
  uint16_t port = 0;
  std::unique_ptr<Spawned> proc;
  static Server Start(std::vector<std::string> argv) {
    Server s;
    const bool openssl = argv[0] == "openssl";
    for (int attempt = 0; attempt < 5 && s.port == 0; ++attempt) {
      const uint16_t want = openssl ? 0 : lunvo::testing::FreePort(false);
      std::vector<std::string> args = argv;
      for (auto& a : args) {
        if (auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(want));
      }
      if (openssl) std::erase(args, std::string("-quiet"));
      s.proc = std::make_unique<Spawned>(args, openssl);
      if (openssl) {
        while (auto line = s.proc->Line()) {
          if (line->rfind("ACCEPT ", 0) == 0) {
            s.port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
            break;
          }
        }
        s.proc->DrainOutput();
        continue;
      }
      if (!lunvo::testing::WaitTcp(want, 5000)) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (s.proc->Alive()) s.port = want;
    }
    return s;
  }
};

// An nginx with TLS on loopback serving one page.
inline Server startNginx(const tlstest::TempDir& dir, const Pki& pki, const std::string& protocols) {
  const std::string prefix = dir.path() + "/nginx-" + std::to_string(::getpid()) + "-" + std::to_string(rand());
  run("mkdir -p " + prefix);
  uint16_t port = lunvo::testing::FreePort(false);
  FILE* f = std::fopen((prefix + "/nginx.conf").c_str(), "w");
  std::fprintf(f,
               "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log %s/error.log;\npid %s/nginx.pid;\n"
               "events { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path %s/body;\n"
               " proxy_temp_path %s/proxy;\n fastcgi_temp_path %s/fastcgi;\n uwsgi_temp_path %s/uwsgi;\n"
               " scgi_temp_path %s/scgi;\n server {\n  listen 127.0.0.1:%u ssl;\n  ssl_certificate %s;\n"
               "  ssl_certificate_key %s;\n  ssl_protocols %s;\n  location / { return 200 \"served over tls\\n\"; }\n }\n}\n",
               prefix.c_str(), prefix.c_str(), prefix.c_str(), prefix.c_str(), prefix.c_str(), prefix.c_str(),
               prefix.c_str(), port, pki.cert_file.c_str(), pki.key_file.c_str(), protocols.c_str());
  std::fclose(f);
  // nginx cannot report a port it picked: a free one is taken, and a lost race is retried.
  Server s;
  for (int attempt = 0; attempt < 5 && s.port == 0; ++attempt) {
    if (attempt > 0) {
      const std::string conf = readFile(prefix + "/nginx.conf");
      const uint16_t again = lunvo::testing::FreePort(false);
      std::string updated = conf;
      const std::string from = "127.0.0.1:" + std::to_string(port);
      updated.replace(updated.find(from), from.size(), "127.0.0.1:" + std::to_string(again));
      FILE* w = std::fopen((prefix + "/nginx.conf").c_str(), "w");
      std::fputs(updated.c_str(), w);
      std::fclose(w);
      port = again;
    }
    s.proc = std::make_unique<Spawned>(std::vector<std::string>{"nginx", "-p", prefix, "-c", prefix + "/nginx.conf"}, false);
    if (!lunvo::testing::WaitTcp(port, 5000)) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (s.proc->Alive()) s.port = port;
  }
  return s;
}

// An io_context served by one thread for the test's lifetime.
class Loop {
public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  template <class T>
  T Run(Task<T> t) {
    return RunSync(io_.get_executor(), std::move(t));
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

inline Result<NetConnPtr> DialLoopback(asio::io_context& io, uint16_t port) {
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return Fail(Error::FromCode("connect", ec));
  // As the engine's dialer and browsers do: small handshake flights are not held back.
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::make_unique<TcpConn>(std::move(s));
}

struct Fetched {
  std::string reply;
  tls::ConnectionState state;
  uint16_t suite = 0;
  uint16_t group = 0;
  uint16_t cert_compression = 0;
};

// Handshakes, sends request and reads until the server closes (or 64 KiB), with a deadline.
inline Task<Result<Fetched>> Fetch(NetConnPtr raw, Config cfg, ClientHelloID id, std::string request) {
  co_await QuietCancellation();
  (void)raw->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto conn = std::make_unique<UConn>(std::move(raw), std::move(cfg), std::move(id));
  auto h = co_await conn->Handshake();
  if (!h) co_return Fail(h.error());
  Fetched f;
  f.state = conn->ConnectionState();
  f.group = conn->KeyShareGroup();
  f.cert_compression = conn->CertificateCompression();
  auto w = co_await conn->Write(std::as_bytes(std::span(request)));
  if (!w) co_return Fail(w.error());
  std::byte buf[4096];
  while (f.reply.size() < 65536) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    f.reply.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)conn->Close();
  co_return f;
}

}  // namespace lunvo::component::tlsclient::testutil
