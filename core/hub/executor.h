#pragma once
// The ordered apply of a parsed configuration to the running engine, the report of the running
// general settings, the temporary general settings a parse runs under, and shutdown.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/parse.h"
#include "hub/engine.h"

namespace lunvo::hub::executor {

// The main lock of the command channel. Every parse and apply takes it first, then
// ExecutorLock(); the lock order never changes.
std::mutex& MainLock();
// Held for the whole ordered apply.
std::mutex& ExecutorLock();

// The process-wide switches the QUIC stack reads (set to "true" by the apply; never cleared).
inline constexpr const char* kQuicDisableGSOEnv = "LUNVO_QUIC_DISABLE_GSO";
inline constexpr const char* kQuicDisableECNEnv = "LUNVO_QUIC_DISABLE_ECN";

// Fired with a provider's name after its initial load succeeded.
void SetLoadedHook(std::function<void(const std::string&)> hook);

// Brings cfg into the engine in the fixed order, under the executor lock. Provider loads are
// started and not awaited.
void ApplyConfig(Engine& engine, const config::Config& cfg);
// The general settings step; log: write the informational lines.
void updateGeneral(Engine& engine, const config::General& general, bool log);
// "server:port", with brackets around a server that holds a colon.
std::string ntpAddress(const std::string& server, int64_t port);

// The running general settings, read from the engine.
config::General GetGeneral(const Engine& engine);

// The general-settings holder the configuration parser switches: reads and applies through engine.
std::shared_ptr<config::GeneralControl> NewGeneralControl(std::shared_ptr<Engine> engine);

// Closes the TUN inbound, saves the fake-IP pool state and logs the shutdown.
void Shutdown(Engine& engine);

// Reads and parses a configuration file.
Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path,
                                                      const config::Builders& builders = config::DefaultBuilders());

}  // namespace lunvo::hub::executor
