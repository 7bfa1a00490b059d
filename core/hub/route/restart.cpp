// Restarting the core in place, and replacing its executable by a newer release first.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "component/updater/core.h"
#include "hub/executor.h"
#include "hub/route/internal.h"
#include "log/log.h"

extern char** environ;

namespace lunvo::hub::route {
namespace {

using Json = nlohmann::ordered_json;
using ExPtr = std::shared_ptr<Exchange>;

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::New(ec.message()));
  return p.string();
}

std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

// Everything but the standard streams is closed in the new process.
void closeOnExecAll() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(d);
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

[[noreturn]] void restartExecutable(const std::string& path) {
  if (auto e = CurrentEngine()) executor::Shutdown(*e);
  auto args = ownArguments();
  std::string list;
  for (const auto& a : args) list += (list.empty() ? "" : " ") + quoted(a);
  log::Infoln("restarting: {} [{}]", quoted(path), list);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  closeOnExecAll();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  std::fflush(nullptr);
  if (rc != 0) {
    log::Errorln("restarting: {}", std::strerror(rc));
    std::fflush(nullptr);
    ::_exit(1);
  }
  ::_exit(0);
}

Task<void> actLater(std::chrono::milliseconds delay, std::function<void()> act) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(use_result);
  if (ec) co_return;
  // The act may wait on the engine's shutdown, which needs the control thread: it runs on the
  // blocking pool.
  co_await RunBlocking(std::move(act));
}

// The control executor of the runtime that runs the calling coroutine.
Task<asio::any_io_executor> controlHere() {
  auto here = co_await asio::this_coro::executor;
  Runtime* runtime = Runtime::Of(here);
  co_return runtime ? runtime->control() : DefaultRuntime().control();
}

// The reply is written and flushed by the server before the restart acts: the restart runs
// shortly after, from a timer on the control executor.
void scheduleRestart(asio::any_io_executor control, std::string path) {
  ScheduleAfter(control, kRestartDelay, [path = std::move(path)] { restartExecutable(path); });
}

}  // namespace

void ScheduleAfter(asio::any_io_executor control, std::chrono::milliseconds delay, std::function<void()> act) {
  asio::co_spawn(control, actLater(delay, std::move(act)), logOnError);
}

namespace {

Task<void> restart(ExPtr ex) {
  auto path = executablePath();
  if (!path) {
    ex->Error(http::status::internal_server_error, fmt::format("getting path: {}", path.error().message()));
    co_return;
  }
  ex->JSON(http::status::ok, Json{{"status", "ok"}});
  ex->res.keep_alive(false);
  auto control = co_await controlHere();
  scheduleRestart(control, *path);
}

// The release folders can be replaced through the environment (a mirror, a local test
// server); each folder holds "version.txt", the packages and their published digests, and is
// reached over https only.
component::updater::CoreUpdaterSettings updaterSettings() {
  component::updater::CoreUpdaterSettings s;
  s.Version = std::string(kVersion);
  auto folder = [](const char* name, std::string& into) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    into = v;
    if (into.back() != '/') into += '/';
  };
  folder("CORE_UPDATE_RELEASE_FOLDER", s.ReleaseFolder);
  folder("CORE_UPDATE_PRERELEASE_FOLDER", s.PrereleaseFolder);
  // The tests' local https server has a certificate of their own CA.
  if (const char* ca = std::getenv("CORE_UPDATE_TEST_CA_FILE"); ca && *ca) s.ExtraTrustFile = ca;
  return s;
}

Task<void> upgradeCore(ExPtr ex) {
  log::Infoln("start update");
  auto path = executablePath();
  if (!path) {
    ex->Error(http::status::internal_server_error, fmt::format("getting path: {}", path.error().message()));
    co_return;
  }
  const std::string channel = ex->Query("channel");
  const bool force = ex->Query("force") == "true";
  auto work = [exe = *path, channel, force]() -> Result<void> {
    static component::updater::CoreUpdater updater(updaterSettings());
    return updater.Update(exe, channel, force);
  };
  auto r = co_await RunBlocking(std::move(work));
  if (!r) {
    log::Warnln("{}", r.error().message());
    ex->Error(http::status::internal_server_error, r.error().message());
    co_return;
  }
  ex->JSON(http::status::ok, Json{{"status", "ok"}});
  auto control = co_await controlHere();
  scheduleRestart(control, *path);
}

Task<void> updateUI(ExPtr ex) {
  auto engine = CurrentEngine();
  auto work = [engine]() -> Result<void> {
    if (!engine) return std::unexpected(Error::New("engine not ready"));
    return engine->UpdateUI();
  };
  auto r = co_await RunBlocking(std::move(work));
  if (!r) {
    log::Warnln("{}", r.error().message());
    ex->Error(http::status::internal_server_error, r.error().message());
    co_return;
  }
  ex->JSON(http::status::ok, Json{{"status", "ok"}});
}

}  // namespace

void AddRestartRoutes(std::vector<RouteEntry>& r) {
  r.push_back({"POST", "/restart", restart});
  r.push_back({"POST", "/upgrade", upgradeCore});
  r.push_back({"POST", "/upgrade/ui", updateUI});
}

}  // namespace lunvo::hub::route
