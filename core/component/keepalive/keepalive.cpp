/*
 * Holds the keep-alive settings in process-wide atomics and copies them into a dialer or listen
 * configuration on request. Setters change only the stored values, so anything configured earlier
 * keeps its old ones until it is passed through again. The off switch also notifies registered
 * functions.
 */
#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic/value.h"

namespace lunvo::component::keepalive {

namespace {

common::atomic::Int64 g_idle;
common::atomic::Int64 g_interval;
common::atomic::Bool g_disable;

bool probeKeepAliveCount() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Every Linux kernel the engine runs on has a per-socket count; only a refusal of the
  // option itself says otherwise.
  if (fd < 0) return true;
  int one = 1;
  bool supported = true;
  // Any other error leaves the answer true. errno is tested before close, which could overwrite
  // it.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) != 0 && errno == ENOPROTOOPT) supported = false;
  ::close(fd);
  return supported;
}

}  // namespace

void SetKeepAliveIdle(std::chrono::nanoseconds d) { g_idle.Store(d.count()); }
void SetKeepAliveInterval(std::chrono::nanoseconds d) { g_interval.Store(d.count()); }
void SetDisableKeepAlive(bool disable) {
  g_disable.Store(disable);
  // Emitted after the store, so a function that reads the switch sees this value or a later one.
  KeepAliveSwitchCallback().Emit(disable);
}
std::chrono::nanoseconds KeepAliveIdle() { return std::chrono::nanoseconds(g_idle.Load()); }
std::chrono::nanoseconds KeepAliveInterval() { return std::chrono::nanoseconds(g_interval.Load()); }
bool DisableKeepAlive() { return g_disable.Load(); }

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
  // KeepAlive is not written here: a dialer that took the disabled branch earlier still carries
  // -1.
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

common::callback::Callback<bool>& KeepAliveSwitchCallback() {
  // Built on first call, so registering during static initialization is possible.
  static common::callback::Callback<bool> cb;
  return cb;
}

}  // namespace lunvo::component::keepalive
