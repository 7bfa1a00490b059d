#pragma once
// The core's side of the command channel: decodes one request line at a time, runs each request
// on a task of its own, and writes replies and pushes as whole lines through the writer.
// It keeps the channel's process-wide state: the init flag, the saved update options, the
// applied configuration, the listeners-on flag, the external-provider table and the
// application's state.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/channel.h"
#include "common/base/async.h"
#include "hub/engine.h"
#include "hub/overlay.h"
#include "log/log.h"

namespace lunvo::cmd {

using Json = nlohmann::ordered_json;

// Writes one whole line ('\n' included) of the given kind. Calls come from many tasks; each call
// is one write.
using LineWriter = std::function<void(std::string line, LineKind kind)>;

struct Action {
  std::string Id, Method;
  Json Data, DefaultValue;
};
// Nullopt for a line that is not a JSON object of the request's shape.
std::optional<Action> DecodeAction(std::string_view line);

// RFC 3339 with fractional seconds up to nanoseconds, trailing zeros dropped, in UTC ("Z").
std::string FormatRFC3339Nano(WallTime t);

struct Options {
  // Tasks the delay tests may run at once.
  size_t DelayTestSlots = 50;
  // Bytes of requests whose handling has not ended past which the reader waits: an application
  // that sends faster than the core answers is then held back by the socket, not by memory.
  size_t PendingRequestBytes = size_t{16} << 20;
};

class CommandServer : public std::enable_shared_from_this<CommandServer> {
public:
  CommandServer(std::shared_ptr<hub::Engine> engine, asio::any_io_executor ex, Options options = {});
  ~CommandServer();

  void SetWriter(LineWriter writer);
  // Hooks the engine's delay, new-connection and provider-loaded events to pushes.
  void InstallHooks();
  // Decodes and starts one request (line without its '\n'); false ends the channel. Called by
  // the channel's reader, never on an io thread: it waits while the requests still being handled
  // hold more than the pending-request bound (one request is always let through).
  bool HandleLine(std::string_view line);
  // One push: {"id":"","method":"message","data":"<Message JSON>"}.
  void SendMessage(std::string_view type, const Json& data);

  bool IsInit() const;
  // Tests: the application's state as stored.
  bool OnlyStatisticsProxy() const { return onlyStatisticsProxy_.load(); }
  std::string CurrentProfileName() {
    std::lock_guard lk(stateMu_);
    return currentProfileName_;
  }
  // Tests: delay tests running now.
  size_t DelayTestsRunning() const { return delayRunning_.load(); }

  // The methods the channel answers, sorted; any other is answered with the request's
  // "default-value".
  static std::vector<std::string> MethodNames();

private:
  // Where a method's plain handler runs (see the table in server.cpp); OwnLine: the method
  // writes its whole reply line itself ("getProxies").
  enum class Runs { Here, Locked, Blocking, OwnLine };
  struct Method {
    bool text = false;  // its data must be a JSON string, else the default value answers
    Runs where = Runs::Here;
    Json (*plain)(CommandServer& s, const std::string& text) = nullptr;
    Task<Json> (*task)(CommandServer& s, std::string text) = nullptr;  // set instead of plain
  };
  static const std::map<std::string_view, Method, std::less<>>& methods();
  // Null for a method the channel does not know.
  static const Method* findMethod(std::string_view name);

  void reply(const Action& a, Json value);
  Task<void> dispatch(Action a);
  Task<Json> run(const Action& a, const Method* method);

  // the methods answered in place
  Json initTarvo(const std::string& homeDir);
  Json forceGc();
  static Json validateConfig(const std::string& text);
  // Switching on answers false when the configured mixed port did not open (held elsewhere).
  Json setListenersOn(bool on);
  static Json resetTraffic();

  // configuration methods
  Task<Json> updateConfig(std::string data);
  // Takes the raw configuration: its parse trees are released before the apply, whose closing
  // trim then returns their pages.
  Json applyConfig(std::unique_ptr<config::RawConfig> raw, bool isPatch,
                   std::optional<std::map<std::string, std::string>> selected);
  void patchConfig(const config::Config& cfg);
  void patchSelectGroup(const std::optional<std::map<std::string, std::string>>& selected);
  void updateListeners(bool force);
  Json getProfile(const std::string& id);

  // queries and controls
  // The whole reply line of "getProxies", the table's JSON written already escaped as its data.
  std::string proxiesLine(const Action& a);
  Task<Json> changeProxy(std::string data);
  Task<Json> asyncTestDelay(std::string data);
  Json traffic(bool total);
  Json getConnections();
  Json closeConnections();
  Json closeConnection(const std::string& id);
  Json getExternalProviders();
  Json getExternalProvider(const std::string& name);
  std::shared_ptr<constant::provider::Provider> findExternal(const std::string& name);
  Task<Json> updateExternalProvider(std::string name);
  Task<Json> sideLoadExternalProvider(std::string data);
  Json updateGeoData(const std::string& data);
  Json getCountryCode(const std::string& ip);
  Json startLog();
  Json stopLog();
  void setState(const std::string& data);
  Json shutdown();
  Task<void> forwardLog(log::Subscription sub);

  std::shared_ptr<hub::Engine> engine_;
  asio::any_io_executor ex_;
  Options options_;

  // Bytes of the requests started and not yet ended (a request's line plus a fixed cost).
  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  size_t pendingBytes_ = 0;

  mutable std::mutex writeMu_;
  LineWriter writer_;

  mutable std::mutex initMu_;
  bool init_ = false;

  std::mutex optionsMu_;
  hub::ConfigExtendedParams saved_;

  // Under the main lock.
  std::shared_ptr<const config::Config> current_;
  bool listenersOn_ = false;
  std::mutex extMu_;
  std::map<std::string, std::shared_ptr<constant::provider::Provider>> external_;

  std::mutex logMu_;
  log::Subscription logSub_;

  std::mutex stateMu_;
  Json vpnProps_;
  std::string currentProfileName_;
  std::atomic<bool> onlyStatisticsProxy_{false};
  std::vector<std::string> bypassDomain_;

  Signal delayTokens_;
  // Work that blocks: the main lock, file reads, parses, downloads.
  asio::thread_pool control_{4};
  std::atomic<size_t> delayRunning_{0};
};

}  // namespace lunvo::cmd
