#pragma once
// The pieces the tests of LunvoCore as a process share: the core started as a child with its
// output captured, and the application's end of the command channel.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/peers.h"

namespace lunvo::cmd::coretest {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Exit {
  bool exited = false;
  int code = -1;
};

// LunvoCore started with args, its standard output and error captured to files.
class Core {
public:
  explicit Core(std::vector<std::string> args) : Core(std::move(args), LUNVO_CORE_BIN) {}
  // The executable at bin, with extra environment variables; prepare runs in the child just
  // before the exec.
  Core(std::vector<std::string> args, std::string bin, std::vector<std::pair<std::string, std::string>> env = {},
       const std::function<void()>& prepare = {}) {
    dir_ = makeTempDir();
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (prepare) prepare();
      std::vector<char*> argv;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Core() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  Exit Wait(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
        return {true, -1};
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Stdout() const { return readFile(dir_ + "/stdout"); }
  std::string Stderr() const { return readFile(dir_ + "/stderr"); }

  static std::string makeTempDir() {
    char tmpl[] = "/tmp/lunvo-core-XXXXXX";
    return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string();
  }
  static std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

private:
  std::string dir_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// The application's end: a listening socket the core dials, then the accepted connection.
class App {
public:
  static App Tcp() {
    App a;
    a.listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(a.listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(a.listen_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(a.listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    a.target = std::to_string(ntohs(sa.sin_port));
    return a;
  }
  static App Unix(const std::string& privateDir) {
    App a;
    a.listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    a.target = privateDir + "/core.sock";
    std::memcpy(sa.sun_path, a.target.data(), a.target.size());
    ::bind(a.listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(a.listen_, 1);
    return a;
  }
  App() = default;
  App(App&& o) noexcept : target(std::move(o.target)), listen_(std::exchange(o.listen_, -1)), conn_(std::exchange(o.conn_, -1)) {}
  ~App() {
    Close();
    if (listen_ >= 0) ::close(listen_);
  }
  bool Accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    conn_ = ::accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void Close() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  void SendRaw(const std::string& bytes) { ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Sends a request and returns its reply's data; pushes met on the way are kept.
  Json Call(const std::string& method, Json data = nullptr, std::optional<Json> def = std::nullopt,
            std::chrono::milliseconds limit = 30s) {
    const std::string id = fmt::format("{}#{}", method, ++next_);
    Json a{{"id", id}, {"method", method}};
    if (!data.is_null()) a["data"] = data;
    if (def) a["default-value"] = *def;
    SendRaw(a.dump() + "\n");
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = readLine(end);
      if (!line) break;
      auto j = Json::parse(*line);
      if (j["method"] == "message" && j["id"] == "") {
        pushes.push_back(Json::parse(j["data"].get<std::string>()));
        continue;
      }
      if (j["id"] == id) return j["data"];
      others.push_back(j);
    }
    return Json("<no reply>");
  }
  // Reads pushes for a while.
  void Drain(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (auto line = readLine(end)) {
      auto j = Json::parse(*line);
      if (j["method"] == "message") pushes.push_back(Json::parse(j["data"].get<std::string>()));
    }
  }
  // The next line as it came (without its line feed), waiting at most limit.
  std::optional<std::string> Line(std::chrono::milliseconds limit) {
    return readLine(std::chrono::steady_clock::now() + limit);
  }
  std::vector<Json> Pushes(const std::string& type) const {
    std::vector<Json> out;
    for (auto& p : pushes)
      if (p["type"] == type) out.push_back(p["data"]);
    return out;
  }

  std::string target;
  std::vector<Json> pushes, others;

private:
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point end) {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::recv(conn_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  int listen_ = -1, conn_ = -1;
  std::string buf_;
  int next_ = 0;
};

// A new temporary home whose profile p1 sends everything DIRECT and resolves names through
// 127.0.0.1 on a free port, where nothing answers.
inline std::string HomeWithDirectProfile() {
  const std::string home = Core::makeTempDir();
  std::filesystem::create_directories(home + "/profiles");
  const uint16_t dnsPort = lunvo::testing::FreePort(true);
  std::ofstream(home + "/profiles/p1.yaml") << "rules:\n  - MATCH,DIRECT\n"
                                            << "dns:\n  enable: true\n  nameserver: [127.0.0.1:" << dnsPort << "]\n"
                                            << "  default-nameserver: [127.0.0.1:" << dnsPort << "]\n";
  return home;
}

// Applies params, starts the listeners and waits until port takes connections. Callers wrap
// it in ASSERT_NO_FATAL_FAILURE.
inline void StartListeners(App& app, const Json& params, uint16_t port) {
  ASSERT_EQ(app.Call("updateConfig", params.dump()), Json(""));
  ASSERT_EQ(app.Call("startListener"), Json(true));
  ASSERT_TRUE(lunvo::testing::WaitTcp(port));
}

// Closes the application's end: the core must end by itself, with 0. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
inline void ExpectExitOnClose(App& app, Core& core) {
  app.Close();
  auto e = core.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

}  // namespace lunvo::cmd::coretest
