#include "component/ca/file_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/posix/stream_descriptor.hpp>


namespace lunvo::component::ca {

struct FileWatcher::Impl {
  Impl(asio::any_io_executor ex, int fd) : ex(ex), stream(ex, fd), timer(ex) {}

  // The runtime's control executor, which one thread runs: the watch, the settle timer and the
  // close run there one at a time.
  asio::any_io_executor ex;
  asio::posix::stream_descriptor stream;
  asio::steady_timer timer;
  std::map<int, std::set<std::string>> names;  // watch descriptor -> file names in that folder
  std::function<void()> on_change;
  Duration settle{};
  Runtime* runtime = nullptr;
  std::atomic<bool> stopped{false};
  bool settling = false;  // a settle-and-report task runs; ex only
  std::mutex report_mu;   // held while on_change runs

  // True when the events in buf touch one of the watched names.
  bool relevant(const char* buf, size_t n) const {
    bool hit = false;
    for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
      // Events are packed back to back; copy each header out rather than trust its alignment.
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      if (ev.mask & IN_Q_OVERFLOW) hit = true;
      if (ev.len > 0 && off + sizeof(inotify_event) + ev.len <= n) {
        auto it = names.find(ev.wd);
        if (it != names.end() && it->second.contains(std::string(name, strnlen(name, ev.len)))) hit = true;
      }
      off += sizeof(inotify_event) + ev.len;
    }
    return hit;
  }
};

namespace {

// Waits until the timer runs out without being re-armed, then reports once.
Task<void> settleThenReport(std::shared_ptr<FileWatcher::Impl> self) {
  for (;;) {
    auto [ec] = co_await self->timer.async_wait(use_result);
    if (self->stopped) break;
    if (ec) continue;  // re-armed by a newer change: wait for quiet again
    // Reading and parsing files blocks: keep it off the io threads. Reports never overlap;
    // whichever runs last read the files last, so the newest contents win.
    asio::post(self->runtime->blocking(), [self] {
      std::lock_guard lk(self->report_mu);
      if (!self->stopped) self->on_change();
    });
    break;
  }
  self->settling = false;
}

Task<void> watch(std::shared_ptr<FileWatcher::Impl> self) {
  std::array<char, 8192> buf;
  while (!self->stopped) {
    auto [ec, n] = co_await self->stream.async_read_some(asio::buffer(buf), use_result);
    if (ec) break;
    if (!self->relevant(buf.data(), n)) continue;
    self->timer.expires_after(self->settle);  // cancels a wait in progress, which then waits again
    if (!self->settling) {
      self->settling = true;
      asio::co_spawn(self->ex, settleThenReport(self), logOnError);
    }
  }
}

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(const std::vector<std::string>& files,
                                                        std::function<void()> on_change, Options options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::FromCode(fmt::format("inotify: {}", std::strerror(err)), ErrnoCode(err)));
  }
  Runtime& rt = options.runtime ? *options.runtime : DefaultRuntime();
  auto impl = std::make_shared<Impl>(rt.executor(), fd);
  impl->on_change = std::move(on_change);
  impl->settle = options.settle;
  impl->runtime = &rt;
  std::map<std::string, int> dirs;
  for (const auto& file : files) {
    const auto slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    auto it = dirs.find(dir);
    if (it == dirs.end()) {
      const int wd = ::inotify_add_watch(fd, dir.c_str(),
                                         IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                             IN_MOVED_FROM | IN_MOVED_TO);
      if (wd < 0) {  // impl closes fd
        const int err = errno;
        return Fail(Error::FromCode(fmt::format("inotify watch {}: {}", dir, std::strerror(err)), ErrnoCode(err)));
      }
      it = dirs.emplace(dir, wd).first;
    }
    impl->names[it->second].insert(name);
  }
  asio::co_spawn(impl->ex, watch(impl), logOnError);
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::~FileWatcher() {
  impl_->stopped = true;
  // The descriptor and timer belong to the control thread; closing there ends the watch loop.
  asio::post(impl_->ex, [impl = impl_] {
    boost::system::error_code ec;
    impl->stream.close(ec);
    impl->timer.cancel();
  });
}

}  // namespace lunvo::component::ca
