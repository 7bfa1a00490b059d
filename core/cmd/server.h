#pragma once
// The core's side of the command channel: decodes one request line at a time, runs each request
// on a task of its own, and writes replies and pushes as whole lines through the writer.
// It keeps the channel's process-wide state: the init flag, the saved update options, the
// applied configuration, the listeners-on flag, the external-provider table and the
// application's state.

#include <atomic>
#include <deque>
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
#include "common/base/pool_sizes.h"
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

// Jobs on a thread pool, at most limit of them queued or running there at once, in the order
// they were posted. The pool thread that ends one hands the next waiting job to the pool itself:
// no other thread (the control executor, which a flood of pushes may keep busy) stands between
// two jobs, and the pool's other work queued meanwhile waits behind at most limit of them.
class PoolTurns {
public:
  PoolTurns(asio::thread_pool& pool, size_t limit) : state_(std::make_shared<State>(pool, limit)) {}
  void Post(std::function<void()> job);

private:
  // Shared with the jobs on the pool: the last one may end after the PoolTurns is gone.
  struct State {
    State(asio::thread_pool& p, size_t l) : pool(p), limit(l) {}
    asio::thread_pool& pool;
    const size_t limit;
    std::mutex mu;
    size_t taken = 0;                         // guarded by mu
    std::deque<std::function<void()>> queue;  // guarded by mu
  };
  static void start(std::shared_ptr<State> state, std::function<void()> job);
  std::shared_ptr<State> state_;
};

class CommandServer : public std::enable_shared_from_this<CommandServer> {
public:
  CommandServer(std::shared_ptr<hub::Engine> engine, asio::any_io_executor ex, Options options = {});
  ~CommandServer();

  void SetWriter(LineWriter writer);
  // Hooks the engine's delay, new-connection and provider-loaded events to pushes.
  void InstallHooks();
  // Decodes and starts one request (line without its '\n'); false ends the channel. Called by
  // the channel's reader, never on a thread of the runtime: it waits while the requests still
  // being handled hold more than the pending-request bound (one request is always let through).
  bool HandleLine(std::string_view line);
  // The same from the channel's reader task on the server's executor: the wait for room is a
  // wait of the task, not of a thread.
  Task<bool> HandleLineAsync(std::string line);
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
  enum class Runs { Here, Locked, Blocking, Waiting, OwnLine };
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
  // Counts cost when it fits under the pending-request bound (or nothing else is pending).
  bool tryAdmit(size_t cost);
  // On the control executor: waits until tryAdmit succeeds; release (there too) gives the
  // cost back and wakes it. False when the wait was cancelled (nothing counted).
  Task<bool> admit(size_t cost);
  void release(size_t cost);
  // What a request's arrival does before its admission: the state update applied in order.
  void arrived(const Action& a);
  // Starts the admitted request's task; its cost is given back when it ends.
  void start(Action a, size_t cost);
  Task<void> dispatch(Action a);
  // f on the blocking pool in the main lock's turn: one such call at a time, in the order they
  // were asked for, so a long apply holds one pool thread and the calls queued behind it hold
  // none.
  template <typename F>
  Task<std::invoke_result_t<F&>> locked(F f);
  // f on the blocking pool without the main lock, in one of turns; resumes on the caller's
  // executor with its result.
  template <typename F>
  Task<std::invoke_result_t<F&>> blocking(PoolTurns& turns, F f);
  // Takes the request's data (moved out of a): a waiting request holds its text once.
  Task<Json> run(Action& a, const Method* method);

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

  // The runtime's blocking pool (the one of the runtime that runs ex_).
  asio::thread_pool& pool_;
  // The main lock's turn (see locked()).
  asio::strand<asio::thread_pool::executor_type> mainTurn_;
  // Calls without the main lock on the pool at once. Those that wait there on work that needs
  // a pool thread itself (a geodata download) take a waiting slot: together with the main
  // lock's turn they leave at least one of the runtime's threads to the rest of the engine.
  // The others (a profile read) only ever end, so they may take every thread: a burst of them
  // is served as fast as the pool can, and other work queued on the pool meanwhile waits behind
  // four of them at most.
  static constexpr size_t kWaitingSlots = 2;
  static constexpr size_t kBlockingSlots = kBlockingPoolThreads;
  PoolTurns waiting_;
  PoolTurns blocking_;

  // Bytes of the requests started and not yet ended (a request's line plus a fixed cost). It
  // falls only on the control executor, where an admission that found no room waits for it.
  std::atomic<size_t> pendingBytes_{0};
  Signal pendingFreed_;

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
  std::atomic<size_t> delayRunning_{0};
};

}  // namespace lunvo::cmd
