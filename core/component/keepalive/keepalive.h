#pragma once
// The engine's TCP keep-alive settings: idle time, probe interval and an off switch, set from
// the general settings and put on every outbound socket dialer and the inbound listen
// configuration. Each setting is read and written atomically; a dial may see a new idle time
// with an old interval while settings are being applied.

#include <chrono>

#include "common/callback/callback.h"
#include "common/sockopt/socket_dialer.h"

namespace lunvo::component::keepalive {

using common::sockopt::KeepAliveConfig;

void SetKeepAliveIdle(std::chrono::nanoseconds d);
void SetKeepAliveInterval(std::chrono::nanoseconds d);
// Stores the switch and announces it through KeepAliveSwitchCallback every time, changed or not.
void SetDisableKeepAlive(bool disable);
std::chrono::nanoseconds KeepAliveIdle();
std::chrono::nanoseconds KeepAliveInterval();
bool DisableKeepAlive();

// Whether the kernel takes a per-socket probe count; probed once, concurrent first callers
// wait for the one probe.
bool SupportTCPKeepAliveCount();

// enable, the stored idle and interval, and count 0 (the default count) when the kernel takes
// a count, -1 (leave the system's) when not.
KeepAliveConfig keepAliveConfig();

// With keep-alive disabled: period -1 and the configuration's Enable off, its other members
// kept. Otherwise the configuration becomes keepAliveConfig() and the period is left alone.
void SetNetDialer(common::sockopt::SocketDialer& d);
void SetNetListenConfig(common::sockopt::ListenConfig& lc);

// Told about every SetDisableKeepAlive (the inbound listeners re-apply their listen
// configuration); each function runs on its own task.
common::callback::Callback<bool>& KeepAliveSwitchCallback();

}  // namespace lunvo::component::keepalive
