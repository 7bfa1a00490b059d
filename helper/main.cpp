// LunvoHelperService: a loopback HTTP service that starts and stops LunvoCore, beside it, for the
// user who installed it: the core runs as that user with only the capabilities TUN needs. It
// runs in the foreground under systemd as root; SIGTERM ends it at once with exit status 0 and
// leaves a running core alone. It takes no arguments; its one piece of state is the token file
// that proves a request comes from root or that user.

#include "async.h"
#include "core_supervisor.h"
#include "core_user.h"
#include "hub.h"
#include "log_ring.h"
#include "server.h"
#include "start_check.h"
#include "token.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace lunvo::helper;

// The user allowed besides root, as written by the install step into the unit's drop-in
// (a root-owned file beside the unit) as LUNVO_HELPER_ALLOWED_UID.
std::optional<uid_t> allowedUidFromEnvironment() {
  const char* text = std::getenv("LUNVO_HELPER_ALLOWED_UID");
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  const std::string_view s(text);
  unsigned long uid = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
  if (ec != std::errc() || ptr != s.data() + s.size() || uid >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    std::fprintf(stderr, "ignoring LUNVO_HELPER_ALLOWED_UID=%s: not a user id; only root is served\n", text);
    return std::nullopt;
  }
  return static_cast<uid_t>(uid);
}

// A descriptor opened later must never land on 0, 1 or 2 (a core's standard error would then
// be the listening socket or a pipe of another core).
void keepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      ::open("/dev/null", O_RDWR);
    }
  }
}

}  // namespace

int main() {
  keepStandardDescriptors();
  // A write to a closed connection or pipe fails instead of ending the process. Cores inherit
  // this, so a core whose helper has exited is not killed by its next line on standard error.
  ::signal(SIGPIPE, SIG_IGN);

  auto core_path = CorePathBesideSelf();
  if (!core_path) {
    std::fprintf(stderr, "%s\n", core_path.error().c_str());
    return 1;
  }
  const auto allowed_uid = allowedUidFromEnvironment();
  // The token file is the installing user's alone (root reads it anyway).
  uid_t token_owner = 0;
  if (allowed_uid) {
    if (auto user = ResolveCoreUser(*allowed_uid)) {
      token_owner = user->uid;
    } else {
      std::fprintf(stderr, "LUNVO_HELPER_ALLOWED_UID: %s; the token file is readable by root only\n",
                   user.error().c_str());
    }
  }
  const auto token_file = TokenFilePath();
  auto token = EnsureTokenFile(token_file, token_owner);
  if (!token) {
    std::fprintf(stderr, "token file %s: %s\n", token_file.c_str(), token.error().c_str());
    return 1;
  }
  const AccessPolicy policy{allowed_uid, std::move(*token)};

  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));
  boost::asio::thread_pool blocking(4);
  LogRing log;
  CoreSupervisor supervisor(io.get_executor(), log);
  Hub hub(blocking, supervisor, log, *core_path, policy);

  boost::asio::signal_set stop_signals(io, SIGTERM);
  stop_signals.async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    // An ordinary exit that flushes output and cleans up nothing else: requests in progress are
    // cut off and the running core is left alone.
    std::fflush(nullptr);
    ::_exit(0);
  });

  auto acceptor = OpenListener(io, kHelperPort);
  if (!acceptor) {
    std::fprintf(stderr, "error binding to 127.0.0.1:%u: %s\n", static_cast<unsigned>(kHelperPort),
                 acceptor.error().c_str());
    std::fflush(nullptr);
    ::_exit(1);
  }
  boost::asio::co_spawn(io, AcceptLoop(std::move(*acceptor), &hub), LogOnError{"listener"});

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& t : workers) {
    t.join();
  }
  return 0;
}
