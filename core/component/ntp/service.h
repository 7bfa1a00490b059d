#pragma once
// The time-sync service: at a fixed interval it asks a time server for the clock offset and
// stores it for the engine clock; when asked to, it also sets the system clock, through a
// setter that the platform layer (or a test) installs.

#include <functional>
#include <optional>
#include <string>

#include "component/ntp/sntp.h"

namespace lunvo::ntp {

// Stops the running service (the offset is 0 when this returns, and the stopped loop can no
// longer change it; nothing waits for that loop to end) and, for a non-empty address and a
// positive interval (minutes), starts a new one. Never blocks, so it may run on an io thread.
void ReCreateNTPService(std::string server, int intervalMinutes, std::string dialerProxy,
                        bool writeToSystem);

// Sets the system clock. The default uses clock_settime (needs CAP_SYS_TIME).
using SystemTimeSetter = std::function<Result<void>(WallTime)>;
void SetSystemTimeSetter(SystemTimeSetter s);  // null: the default
// The exchange through a named proxy; empty when no such proxy exists. Until the engine
// installs one, every proxy name is unknown.
using ProxyExchangeLookup = std::function<std::optional<Exchange>(const std::string& name)>;
void SetProxyExchangeLookup(ProxyExchangeLookup l);
// The exchange used without a proxy (tests put a fake server behind it); null: direct.
void SetDirectExchange(Exchange e);
// The limit of one attempt; 5 seconds unless a test shortens it.
void SetAttemptTimeout(std::chrono::steady_clock::duration d);

}  // namespace lunvo::ntp
