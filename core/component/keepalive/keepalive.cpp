#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

namespace lunvo::component::keepalive {

namespace {

std::atomic<int64_t> g_idle{0};
std::atomic<int64_t> g_interval{0};
std::atomic<bool> g_disable{false};

bool probeKeepAliveCount() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Every Linux kernel the engine runs on has a per-socket count; only a refusal of the
  // option itself says otherwise.
  if (fd < 0) return true;
  int one = 1;
  bool supported = true;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) != 0 && errno == ENOPROTOOPT) supported = false;
  ::close(fd);
  return supported;
}

struct Callbacks {
  std::mutex mu;
  uint64_t next = 1;                          // guarded by mu
  std::map<uint64_t, SwitchCallback::Fn> fns;  // guarded by mu
};
Callbacks& callbacks() {
  static Callbacks c;
  return c;
}

}  // namespace

void SetKeepAliveIdle(std::chrono::nanoseconds d) { g_idle.store(d.count()); }
void SetKeepAliveInterval(std::chrono::nanoseconds d) { g_interval.store(d.count()); }
void SetDisableKeepAlive(bool disable) {
  g_disable.store(disable);
  KeepAliveSwitchCallback().Emit(disable);
}
std::chrono::nanoseconds KeepAliveIdle() { return std::chrono::nanoseconds(g_idle.load()); }
std::chrono::nanoseconds KeepAliveInterval() { return std::chrono::nanoseconds(g_interval.load()); }
bool DisableKeepAlive() { return g_disable.load(); }

bool SupportTCPKeepAliveCount() {
  static const bool supported = probeKeepAliveCount();  // magic statics: one probe, others wait
  return supported;
}

KeepAliveConfig keepAliveConfig() {
  KeepAliveConfig c;
  c.Enable = true;
  c.Idle = KeepAliveIdle();
  c.Interval = KeepAliveInterval();
  c.Count = SupportTCPKeepAliveCount() ? 0 : -1;
  return c;
}

void SetNetDialer(common::sockopt::SocketDialer& d) {
  if (DisableKeepAlive()) {
    d.KeepAlive = std::chrono::nanoseconds(-1);
    d.KeepAliveCfg.Enable = false;
    return;
  }
  d.KeepAliveCfg = keepAliveConfig();
}

void SetNetListenConfig(common::sockopt::ListenConfig& lc) {
  if (DisableKeepAlive()) {
    lc.KeepAlive = std::chrono::nanoseconds(-1);
    lc.KeepAliveCfg.Enable = false;
    return;
  }
  lc.KeepAliveCfg = keepAliveConfig();
}

uint64_t SwitchCallback::Register(Fn fn) {
  auto& c = callbacks();
  std::lock_guard lk(c.mu);
  uint64_t id = c.next++;
  c.fns.emplace(id, std::move(fn));
  return id;
}

void SwitchCallback::Unregister(uint64_t handle) {
  auto& c = callbacks();
  std::lock_guard lk(c.mu);
  c.fns.erase(handle);
}

void SwitchCallback::Emit(bool value) {
  std::vector<Fn> fns;
  {
    auto& c = callbacks();
    std::lock_guard lk(c.mu);
    for (auto& [id, fn] : c.fns) fns.push_back(fn);
  }
  for (auto& fn : fns) asio::post(DefaultRuntime().executor(), [fn, value] { fn(value); });
}

SwitchCallback& KeepAliveSwitchCallback() {
  static SwitchCallback cb;
  return cb;
}

}  // namespace lunvo::component::keepalive
