/*
 * Gives tunnel tests real sockets to run over. EchoServer accepts on a loopback port of its own,
 * gives each connection to the TunnelServer and echoes what a started tunnel carries; its
 * coroutines share one State, which they keep alive themselves. TcpDial has the shape of a dial
 * function and connects by numeric address. Nginx can stand between the two: it is built with the
 * echo server's port, and a test checks Ready() before it dials addr().
 */
#pragma once
// Test-only: a loopback TCP server that puts every accepted connection through a TunnelServer
// and echoes what each tunnel carries, a TCP dial function for the tunnel client, and a
// reverse proxy (nginx) started in front of such a server.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <openssl/sha.h>

#include "common/base/netip.h"
#include "common/base/socket_conn.h"
#include "transport/sudoku/httpmask/server.h"

namespace lunvo::transport::sudoku::httpmask::testing {

using tcp = asio::ip::tcp;

struct EchoServer {
  struct State {
    // Port 0 lets the system choose a free port, so several servers can run side by side; the
    // constructor of EchoServer reads the chosen one back.
    explicit State(asio::any_io_executor ex) : acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acc;
    TunnelServerPtr ts;
    // Outcomes of HandleConn, one count per connection. They are atomic because the connections
    // run on executors of their own while a test reads the counts from its thread. A connection
    // whose HandleConn fails is counted nowhere.
    std::atomic<int> tunnels{0}, passed{0}, done{0};
  };
  std::shared_ptr<State> st;
  uint16_t port = 0;

  static Task<void> echo(NetConnPtr c) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      // A read of zero bytes is not the end of the stream; the end and failures come as an error,
      // which leaves the loop.
      if (*n == 0) continue;
      auto w = co_await c->Write(std::span(buf).first(*n));
      if (!w) break;
    }
    (void)c->Close();
  }
  // The State is taken by value, so a connection still being served keeps the tunnel server alive
  // after the EchoServer is gone.
  static Task<void> serve(std::shared_ptr<State> s, NetConnPtr c) {
    auto r = co_await s->ts->HandleConn(std::move(c));
    if (!r) co_return;
    if (r->result == HandleResult::StartTunnel) {
      ++s->tunnels;
      co_await echo(std::move(r->conn));
    } else if (r->result == HandleResult::PassThrough) {
      ++s->passed;
      (void)r->conn->Close();
    } else {
      ++s->done;
    }
  }
  static Task<void> loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acc.async_accept(use_result);
      if (ec) co_return;
      NetConnPtr c = std::make_unique<TcpConn>(std::move(sock));
      // Taken before the call below, since the order in which arguments are evaluated is not fixed
      // and c may already have been moved from when its executor is asked for.
      auto exec = c->GetExecutor();
      asio::co_spawn(exec, serve(s, std::move(c)), logOnError);
    }
  }

  explicit EchoServer(TunnelServerPtr ts) {
    st = std::make_shared<State>(NewConnExecutor(DefaultRuntime().ConnIo()));
    // Set before the accept loop is spawned, because the first connection may reach serve() at
    // once on another thread.
    st->ts = std::move(ts);
    port = st->acc.local_endpoint().port();
    asio::co_spawn(st->acc.get_executor(), loop(st), logOnError);
  }
  // The acceptor belongs to its executor, where the loop may be waiting on it, so the close is
  // posted there and not done from this thread. The lambda's copy of st keeps the State valid
  // until it has run. The close ends the pending accept with an error, and that ends the loop.
  ~EchoServer() {
    asio::post(st->acc.get_executor(), [s = st] {
      error_code ec;
      s->acc.close(ec);
    });
    st->ts->CloseAllSessions();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

inline Task<Result<NetConnPtr>> TcpDial(Context, std::string, std::string address) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  tcp::socket s(NewConnExecutor(DefaultRuntime().ConnIo()));
  error_code pec;
  // make_address takes numeric addresses and resolves no names, so a host name ends in the error
  // returned below.
  tcp::endpoint ep(asio::ip::make_address(hp->host, pec), static_cast<uint16_t>(std::stoi(hp->port)));
  if (pec) co_return Fail(FromErrorCode(pec));
  auto [ec] = co_await s.async_connect(ep, use_result);
  if (ec) co_return Fail(SysError("connect", ec.value()));
  co_return std::make_unique<TcpConn>(std::move(s));
}

inline std::string Sha256Hex(std::span<const uint8_t> b) {
  unsigned char d[32];
  SHA256(b.data(), b.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // High half first: the byte 0xAB gives "ab", and the 32 bytes give 64 digits.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// nginx as a plain reverse proxy on loopback in front of 127.0.0.1:backend, with buffering off
// and WebSocket upgrades passed on, as a site in front of our server would be set up.
class Nginx {
public:
  explicit Nginx(uint16_t backend) {
    // Process id and backend port keep the directories of parallel test runs apart.
    dir_ = std::filesystem::temp_directory_path() / ("httpmask-nginx-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(backend));
    std::filesystem::create_directories(dir_ / "logs");
    // A free port: bind to 0, read it, close (nginx binds it right after).
    {
      asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = a.local_endpoint().port();
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is started to read it. With daemon and master process off, nginx stays the very
    // process that fork() made, so pid_ is the one to signal and to wait for.
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid").string()
                                       << ";\nerror_log " << (dir_ / "logs/error.log").string()
                                       << " info;\nevents { worker_connections 256; }\nhttp {\n"
                                          "  access_log off;\n  client_body_temp_path " << (dir_ / "body").string() << ";\n"
                                          "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
                                          "  client_max_body_size 4m;\n"
                                          "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                                          "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                          "    location / {\n      proxy_pass http://127.0.0.1:" << backend << ";\n"
                                          "      proxy_http_version 1.1;\n      proxy_buffering off;\n"
                                          "      proxy_request_buffering off;\n      proxy_read_timeout 60s;\n"
                                          "      proxy_set_header Host $host;\n"
                                          "      proxy_set_header Upgrade $http_upgrade;\n"
                                          "      proxy_set_header Connection $connection_upgrade;\n    }\n  }\n}\n";
    pid_ = ::fork();
    // In the child: it becomes nginx, or leaves with _exit when that fails, so that the parent's
    // exit handlers and stream buffers are not run a second time.
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once the port takes connections (bounded).
    for (int i = 0; i < 100 && !ready_; ++i) {
      // A new socket for each try, as one whose connect failed cannot be relied on for another.
      // 100 tries with pauses of 50 ms give nginx about 5 seconds; after that Ready() stays false,
      // as it does when nginx is not installed.
      asio::io_context io;
      tcp::socket s(io);
      error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) ready_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        // WNOHANG returns 0 while nginx still runs. It gets about 2 seconds (100 times 20 ms) to
        // stop after SIGTERM; the last turn kills it and waits without a limit, so no zombie is
        // left.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 99) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
    }
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ready() const { return ready_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace lunvo::transport::sudoku::httpmask::testing
