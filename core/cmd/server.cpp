#include "cmd/server.h"

#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/group_base.h"
#include "adapter/proxy_json.h"
#include "cmd/wire.h"
#include "hub/executor.h"
#include "hub/hub.h"
#include "statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace lunvo::cmd {
namespace {

// Bytes that are not valid UTF-8 are replaced instead of making dump throw, so a broken name or
// log text still gives a line. The -1 indent keeps the output on one line, which the newline
// framing depends on.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// About what one proxy of the table takes in the "getProxies" line (a Shadowsocks proxy without
// delay history takes some 330 bytes): the line is reserved once.
constexpr size_t kProxyLineBytes = 384;
// A "getProxies" line at least this long has the allocator give its free pages back.
constexpr size_t kTrimAfterBytes = 1 << 20;

std::string vehicleText(constant::provider::VehicleType v) {
  switch (v) {
    case constant::provider::VehicleType::File: return "File";
    case constant::provider::VehicleType::HTTP: return "HTTP";
    case constant::provider::VehicleType::Compatible: return "Compatible";
    case constant::provider::VehicleType::Inline: return "Inline";
  }
  return "Unknown";
}

// An object of texts: absent keys are empty; any other value fails.
Result<std::map<std::string, std::string>> decodeTextObject(const std::string& text) {
  try {
    auto j = Json::parse(text);
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into map[string]string");
    std::map<std::string, std::string> out;
    for (auto& [k, v] : j.items()) {
      // A null counts as absent, so get() reads it as empty. A number or a list makes the next
      // line throw, and the catch below fails the whole object.
      if (v.is_null()) continue;
      out[k] = v.get<std::string>();
    }
    return out;
  } catch (const Json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

// A missing key and an empty value look the same to the caller; changeProxy, for one, treats both
// as an empty proxy name.
std::string get(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

// Gives null for a missing proxy and for an adapter that offers no selection. The pointer is
// borrowed from the proxy, so the caller has to keep the proxy alive while using it.
adapter::outboundgroup::SelectAble* selectable(const constant::ProxyPtr& p) {
  if (!p) return nullptr;
  return dynamic_cast<adapter::outboundgroup::SelectAble*>(p->Adapter().get());
}

}  // namespace

template <typename F>
Task<std::invoke_result_t<F&>> CommandServer::locked(F f) {
  auto fn = [f = std::move(f)]() mutable {
    std::lock_guard lk(hub::executor::MainLock());
    return f();
  };
  auto shared = std::make_shared<decltype(fn)>(std::move(fn));
  co_return co_await AwaitOn(mainTurn_, detail::callOnce(std::move(shared)));
}

void PoolTurns::Post(std::function<void()> job) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->taken == state_->limit) {
      state_->queue.push_back(std::move(job));
      return;
    }
    ++state_->taken;
  }
  start(state_, std::move(job));
}

void PoolTurns::start(std::shared_ptr<State> state, std::function<void()> job) {
  auto& pool = state->pool;
  asio::post(pool, [state = std::move(state), job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what the job holds goes before the next one starts
    std::function<void()> next;
    {
      std::lock_guard lk(state->mu);
      if (state->queue.empty()) {
        --state->taken;
        return;
      }
      next = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // Posted, not run here: the pool's other work that came meanwhile goes first.
    start(std::move(state), std::move(next));
  });
}

namespace {
// What a job of blocking() leaves for its awaiter.
template <typename R>
struct TurnOutcome {
  explicit TurnOutcome(const asio::any_io_executor& ex) : ready(ex, 1) {}
  std::mutex mu;
  std::optional<R> value;    // guarded by mu
  std::exception_ptr error;  // guarded by mu
  Signal ready;
};
}  // namespace

template <typename F>
Task<std::invoke_result_t<F&>> CommandServer::blocking(PoolTurns& turns, F f) {
  using R = std::invoke_result_t<F&>;
  auto shared = std::make_shared<F>(std::move(f));
  auto outcome = std::make_shared<TurnOutcome<R>>(co_await asio::this_coro::executor);
  turns.Post([shared, outcome] {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace((*shared)());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lk(outcome->mu);
      outcome->value = std::move(value);
      outcome->error = error;
    }
    outcome->ready.try_send(error_code{});
  });
  // Awaited to its end: the call uses this server's state (the dispatch task is never cancelled).
  auto [ec] = co_await outcome->ready.async_receive(use_result);
  std::lock_guard lk(outcome->mu);
  if (outcome->error) std::rethrow_exception(outcome->error);
  // Only the runtime going away ends the wait first; nobody reads the reply then.
  if (ec || !outcome->value) co_return R{};
  co_return std::move(*outcome->value);
}

// Yields nothing for text that is not JSON, for a value other than an object, and for an id or
// method that is neither a string nor null. Null leaves the field at its default, unknown keys are
// ignored, and data is kept as whatever JSON it is for run() to check.
std::optional<Action> DecodeAction(std::string_view line) {
  Json j;
  try {
    j = Json::parse(line);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  Action a;
  for (auto& [k, v] : j.items()) {
    if (k == wire::kId) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      a.Id = v.get<std::string>();
    } else if (k == wire::kMethod) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      a.Method = v.get<std::string>();
    } else if (k == wire::kData) {
      a.Data = v;
    } else if (k == wire::kDefaultValue) {
      a.DefaultValue = v;
    }
  }
  return a;
}

std::string FormatRFC3339Nano(WallTime t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // floor rounds towards the past, so the remainder is not negative even before 1970: -0.25 s
  // splits into second -1 and 750000000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", sys_seconds(secs));
  if (nanos > 0) {
    // Padding to nine digits comes before the zeros are cut: 5 ms is "005000000" and ends as
    // ".005". A whole second gets no fraction at all.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

CommandServer::CommandServer(std::shared_ptr<hub::Engine> engine, asio::any_io_executor ex, Options options)
    : engine_(std::move(engine)), ex_(ex), options_(options), pool_(BlockingPoolOf(ex)),
      mainTurn_(asio::make_strand(pool_.get_executor())), waiting_(pool_, kWaitingSlots), blocking_(pool_, kBlockingSlots),
      pendingFreed_(ex, 1), delayTokens_(ex, options.DelayTestSlots) {
  for (size_t i = 0; i < options_.DelayTestSlots; ++i) delayTokens_.try_send(error_code{});
}

CommandServer::~CommandServer() {
  std::lock_guard lk(logMu_);
  if (logSub_) log::UnSubscribe(logSub_);
}

// The writer is called with writeMu_ held, so it has to be quick and must not call back into
// SendMessage or SetWriter. While no writer is set, replies and pushes are dropped.
void CommandServer::SetWriter(LineWriter writer) {
  std::lock_guard lk(writeMu_);
  writer_ = std::move(writer);
}

void CommandServer::InstallHooks() {
  std::weak_ptr<CommandServer> weak = weak_from_this();
  adapter::SetDelayHook([weak](const std::string& url, const std::string& name, uint16_t delay) {
    if (auto s = weak.lock()) {
      Json d{{wire::kUrl, url}, {wire::kName, name}, {wire::kValue, delay == 0 ? -1 : static_cast<int32_t>(delay)}};
      s->SendMessage(wire::kPushDelay, d);
    }
  });
  statistic::SetJoinHook([weak](const statistic::TrackerPtr& t) {
    if (auto s = weak.lock(); s && t) s->SendMessage(wire::kPushRequest, statistic::TrackerJSON(*t));
  });
  hub::executor::SetLoadedHook([weak](const std::string& name) {
    if (auto s = weak.lock()) s->SendMessage(wire::kPushLoaded, Json(name));
  });
}

bool CommandServer::IsInit() const {
  std::lock_guard lk(initMu_);
  return init_;
}

void CommandServer::SendMessage(std::string_view type, const Json& data) {
  // A push is a message object ({"type":...,"data":...}) carried as a JSON string in the
  // envelope. The message is written once, already escaped for that string, with no tree built
  // (or data copied) for either: the same bytes, a push per new connection made cheap.
  std::string text = "{\"";
  // The empty id sets a push apart from the reply to a request.
  text.append(wire::kId).append("\":\"\",\"").append(wire::kMethod).append("\":");
  text.append(dumpJson(Json(wire::kMessage))).append(",\"").append(wire::kData).append("\":\"");
  // Quoted has the writer escape its output for the surrounding string, so each quote of the inner
  // object goes out as \". The closing quote of that string is added by hand below.
  adapter::JsonText w(text, {.Quoted = true});
  w.Punct('{');
  w.Key(wire::kType);
  w.String(type);
  w.Punct(',');
  w.Key(wire::kData);
  w.Value(data, false);
  w.Punct('}');
  text.append("\"}\n");
  // Logs and new connections come in floods; they give way first when the application lags.
  const LineKind kind = type == wire::kPushLog || type == wire::kPushRequest ? LineKind::BulkPush : LineKind::Push;
  // The text is complete before the lock is taken, so senders wait for each other only while a
  // finished line is handed over.
  std::lock_guard lk(writeMu_);
  if (writer_) writer_(std::move(text), kind);
}

void CommandServer::reply(const Action& a, Json value) {
  Json line{{wire::kId, a.Id}, {wire::kMethod, a.Method}, {wire::kData, std::move(value)}};
  std::string text = dumpJson(line) + "\n";
  std::lock_guard lk(writeMu_);
  if (writer_) writer_(std::move(text), LineKind::Reply);
}

namespace {
// What a decoded request holds beyond its line (the action, the task's frame).
constexpr size_t kRequestCost = 512;
}  // namespace

void CommandServer::arrived(const Action& a) {
  // State updates are applied in the order they arrive; the reply still comes from its task.
  if (a.Method == wire::kSetState && a.Data.is_string()) setState(a.Data.get<std::string>());
}

void CommandServer::start(Action a, size_t cost) {
  asio::co_spawn(ex_, dispatch(std::move(a)), [self = shared_from_this(), cost](std::exception_ptr e) {
    asio::dispatch(self->ex_, [self, cost] { self->release(cost); });
    if (e) LogSpawnError(e);
  });
}

bool CommandServer::HandleLine(std::string_view line) {
  auto a = DecodeAction(line);
  if (!a) return false;
  arrived(*a);
  const size_t cost = line.size() + kRequestCost;
  if (!tryAdmit(cost) && !RunSync(ex_, admit(cost))) return false;
  start(std::move(*a), cost);
  return true;
}

Task<bool> CommandServer::HandleLineAsync(std::string line) {
  auto a = DecodeAction(line);
  if (!a) co_return false;
  arrived(*a);
  const size_t cost = line.size() + kRequestCost;
  if (!tryAdmit(cost)) {
    // A cancelled wait admitted nothing: the channel is ending.
    auto wait = admit(cost);  // named: no temporary inside the co_await (g++ 12)
    const bool admitted = co_await AwaitOn(ex_, std::move(wait));
    if (!admitted) co_return false;
  }
  start(std::move(*a), cost);
  co_return true;
}

bool CommandServer::tryAdmit(size_t cost) {
  size_t held = pendingBytes_.load();
  while (held == 0 || held + cost <= options_.PendingRequestBytes) {
    if (pendingBytes_.compare_exchange_weak(held, held + cost)) return true;
  }
  return false;
}

Task<bool> CommandServer::admit(size_t cost) {
  // Releases run on this executor too, so none can slip between the test and the wait.
  while (!tryAdmit(cost)) {
    auto [ec] = co_await pendingFreed_.async_receive(use_result);
    if (ec) co_return false;
  }
  co_return true;
}

void CommandServer::release(size_t cost) {
  pendingBytes_ -= cost;
  pendingFreed_.try_send(error_code{});
}

Task<void> CommandServer::dispatch(Action a) {
  auto self = shared_from_this();
  const Method* method = findMethod(a.Method);
  if (method && method->where == Runs::OwnLine) {
    // Tens of thousands of proxies: the line is written in one pass on the blocking pool.
    auto fn = [this, &a] { return proxiesLine(a); };
    std::string line = co_await locked(std::move(fn));
    const bool large = line.size() >= kTrimAfterBytes;
    {
      std::lock_guard lk(writeMu_);
      if (writer_) writer_(std::move(line), LineKind::Reply);
    }
    // The pages the encoding freed go back to the system now rather than at the next apply;
    // after the reply, so that it does not wait for that.
    if (large) {
      auto engine = engine_;
      asio::post(pool_, [engine] { engine->FreeMemory(); });
    }
    co_return;
  }
  Json value = co_await run(a, method);
  reply(a, std::move(value));
}

// ---- the methods, by name ----

const std::map<std::string_view, CommandServer::Method, std::less<>>& CommandServer::methods() {
  using S = CommandServer;
  using T = const std::string&;
  // Where each runs: Here on the channel's executor (quick, touching nothing the main lock
  // guards), Locked on the runtime's blocking pool in the main lock's turn, Blocking on that
  // pool without it (the work takes the locks it needs), Waiting there as well but in one of
  // the few waiting slots (the work waits on other work of the pool); a task handler awaits on
  // its own.
  static const std::map<std::string_view, Method, std::less<>> table{
      {wire::kInitTarvo, {.text = true, .plain = [](S& s, T t) { return s.initTarvo(t); }}},
      {wire::kGetIsInit, {.plain = [](S& s, T) { return Json(s.IsInit()); }}},
      {wire::kForceGc, {.plain = [](S& s, T) { return s.forceGc(); }}},
      {wire::kShutdown, {.where = Runs::Waiting, .plain = [](S& s, T) { return s.shutdown(); }}},
      {wire::kValidateConfig, {.text = true, .plain = [](S&, T t) { return validateConfig(t); }}},
      {wire::kUpdateConfig, {.text = true, .task = [](S& s, std::string t) { return s.updateConfig(std::move(t)); }}},
      {wire::kGetProfile, {.text = true, .where = Runs::Blocking, .plain = [](S& s, T t) { return s.getProfile(t); }}},
      {wire::kStartListener, {.where = Runs::Locked, .plain = [](S& s, T) { return s.setListenersOn(true); }}},
      {wire::kStopListener, {.where = Runs::Locked, .plain = [](S& s, T) { return s.setListenersOn(false); }}},
      {wire::kGetProxies, {.where = Runs::OwnLine}},
      {wire::kChangeProxy, {.text = true, .task = [](S& s, std::string t) { return s.changeProxy(std::move(t)); }}},
      {wire::kAsyncTestDelay, {.text = true, .task = [](S& s, std::string t) { return s.asyncTestDelay(std::move(t)); }}},
      {wire::kGetTraffic, {.plain = [](S& s, T) { return s.traffic(false); }}},
      {wire::kGetTotalTraffic, {.plain = [](S& s, T) { return s.traffic(true); }}},
      {wire::kResetTraffic, {.plain = [](S&, T) { return resetTraffic(); }}},
      {wire::kGetConnections, {.where = Runs::Locked, .plain = [](S& s, T) { return s.getConnections(); }}},
      {wire::kCloseConnections, {.where = Runs::Locked, .plain = [](S& s, T) { return s.closeConnections(); }}},
      {wire::kCloseConnection,
       {.text = true, .where = Runs::Locked, .plain = [](S& s, T t) { return s.closeConnection(t); }}},
      {wire::kGetExternalProviders, {.where = Runs::Locked, .plain = [](S& s, T) { return s.getExternalProviders(); }}},
      {wire::kGetExternalProvider,
       {.text = true, .where = Runs::Locked, .plain = [](S& s, T t) { return s.getExternalProvider(t); }}},
      {wire::kUpdateExternalProvider,
       {.text = true, .task = [](S& s, std::string t) { return s.updateExternalProvider(std::move(t)); }}},
      {wire::kSideLoadExternalProvider,
       {.text = true, .task = [](S& s, std::string t) { return s.sideLoadExternalProvider(std::move(t)); }}},
      {wire::kUpdateGeoData, {.text = true, .where = Runs::Waiting, .plain = [](S& s, T t) { return s.updateGeoData(t); }}},
      {wire::kGetCountryCode,
       {.text = true, .where = Runs::Locked, .plain = [](S& s, T t) { return s.getCountryCode(t); }}},
      {wire::kGetMemory, {.where = Runs::Blocking, .plain = [](S& s, T) { return Json(std::to_string(s.engine_->Memory())); }}},
      {wire::kStartLog, {.plain = [](S& s, T) { return s.startLog(); }}},
      {wire::kStopLog, {.plain = [](S& s, T) { return s.stopLog(); }}},
      // Applied on arrival (HandleLine); the reply only confirms.
      {wire::kSetState, {.text = true, .plain = [](S&, T) { return Json(true); }}},
  };
  return table;
}

const CommandServer::Method* CommandServer::findMethod(std::string_view name) {
  auto it = methods().find(name);
  return it == methods().end() ? nullptr : &it->second;
}

std::vector<std::string> CommandServer::MethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, _] : methods()) names.emplace_back(name);
  return names;
}

Json CommandServer::initTarvo(const std::string& homeDir) {
  std::lock_guard lk(initMu_);
  if (!init_) {
    engine_->SetHomeDir(homeDir);
    init_ = true;
  }
  return init_;
}

Json CommandServer::forceGc() {
  auto engine = engine_;
  asio::post(pool_, [engine] {
    log::Infoln("[APP] request force GC");
    engine->FreeMemory();
  });
  return true;
}

Json CommandServer::validateConfig(const std::string& text) {
  auto r = config::UnmarshalRawConfig(text);
  return r ? std::string() : r.error().message();
}

Json CommandServer::setListenersOn(bool on) {
  listenersOn_ = on;
  if (on) {
    updateListeners(true);
    // The application points the system proxy at the mixed port once this answers true; a
    // port another program holds must not read as a start that worked (the bind error itself
    // is in the log).
    if (current_ && current_->General.MixedPort != 0 && engine_->Listeners().MixedPort == 0) return false;
  } else {
    engine_->StopListener();
  }
  return true;
}

Json CommandServer::resetTraffic() {
  tunnel::TrafficManager().ResetStatistic();
  return true;
}

// g++ 12 pairs Asio's frame allocator with the wrong delete when it inlines the awaited ramps
// here and warns; the frame's new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Json> CommandServer::run(Action& a, const Method* m) {
  // An unknown method, or data of the wrong shape, is answered with the request's own default.
  if (!m) co_return a.DefaultValue;
  if (m->text && !a.Data.is_string()) co_return a.DefaultValue;
  // Moved, not copied: the pending-request bound counts a request's line once, and a burst of
  // requests waiting for the pool would otherwise hold each text twice.
  std::string text = a.Data.is_string() ? std::move(a.Data.get_ref<std::string&>()) : std::string();
  if (m->task) {
    auto task = m->task(*this, std::move(text));
    co_return co_await std::move(task);
  }
  const auto plain = m->plain;
  auto fn = [this, plain, text = std::move(text)] { return plain(*this, text); };
  if (m->where == Runs::Locked) co_return co_await locked(std::move(fn));
  if (m->where == Runs::Blocking) co_return co_await blocking(blocking_, std::move(fn));
  if (m->where == Runs::Waiting) co_return co_await blocking(waiting_, std::move(fn));
  co_return fn();
}
#pragma GCC diagnostic pop

// ---- configuration ----

Task<Json> CommandServer::updateConfig(std::string data) {
  auto params = hub::DecodeGenerateConfigParams(data);
  if (!params) co_return params.error().message();
  {
    std::lock_guard lk(optionsMu_);
    saved_ = params->Params;
  }
  // The profile is read and decoded on the blocking pool, so its parse trees sit in another
  // thread's malloc arena than the proxies and rules built from them in the main lock's turn: freed
  // after the parse, they leave whole free pages that the apply's closing trim returns, instead
  // of holes between long-lived objects that keep every page resident.
  auto readFn = [home = engine_->HomeDir(), id = params->ProfileId] {
    return std::make_unique<hub::ProfileRead>(hub::getRawConfigWithId(home, id));
  };
  std::unique_ptr<hub::ProfileRead> profile = co_await RunBlocking(std::move(readFn));
  auto fn = [this, params = std::move(*params), read = std::move(profile)]() mutable -> Json {
    // The raw configuration's parse trees share one pool per document that every copied node
    // keeps alive: the read is dropped as soon as the raw configuration is moved out of it, so
    // the apply's closing trim finds the trees freed.
    hub::ConfigExtendedParams options;
    {
      std::lock_guard lk(optionsMu_);
      options = saved_;
    }
    hub::overwriteConfig(read->Raw, params.Config, options);
    const Error readErr = read->Err;
    auto raw = std::make_unique<config::RawConfig>(std::move(read->Raw));
    read.reset();
    if (options.TestURL) engine_->SetDefaultTestURL(*options.TestURL);
    {
      std::lock_guard olk(optionsMu_);
      options = saved_;
    }
    Json result = applyConfig(std::move(raw), options.IsPatch, options.SelectedMap);
    if (readErr && result == "") result = readErr.message();
    return result;
  };
  co_return co_await locked(std::move(fn));
}

// Runs under the main lock, which updateConfig holds around it. The returned text is empty on
// success; otherwise it is the parse error, even though a fallback configuration has been applied.
Json CommandServer::applyConfig(std::unique_ptr<config::RawConfig> raw, bool isPatch,
                                std::optional<std::map<std::string, std::string>> selected) {
  Json err = "";
  auto parsed = config::ParseRawConfig(std::move(*raw));
  // Drops what is left of the raw configuration before the apply, so its memory can be given back
  // by then.
  raw.reset();
  if (!parsed) {
    err = parsed.error().message();
    // A profile that does not parse is replaced by the defaults, and those, should they fail too,
    // by an empty Config. current_ is therefore set whatever the profile holds.
    parsed = config::ParseRawConfig(config::DefaultRawConfig());
    if (!parsed) parsed = std::make_unique<config::Config>();
  }
  current_ = std::shared_ptr<const config::Config>(std::move(*parsed));
  // A patch leaves proxies alone, so it makes sense only when some are loaded; on an empty table
  // the full apply runs instead.
  if (isPatch && !engine_->AllProxies().empty()) {
    patchConfig(*current_);
  } else {
    if (isPatch) log::Warnln("[APP] core has no proxies loaded, upgrade patch to full apply");
    hub::ApplyConfig(*engine_, *current_);
    // Selections go in after the full apply, because they are set on the groups that the engine's
    // table holds by then.
    patchSelectGroup(selected);
  }
  updateListeners(false);
  return err;
}

// Carries over the general settings, the sniffing switch and the controller only. Proxies, groups
// and rules in cfg are not applied on this path.
void CommandServer::patchConfig(const config::Config& cfg) {
  log::Infoln("[Apply] patch");
  const auto& g = cfg.General;
  engine_->SetSniffing(cfg.Sniffer.Enable);
  engine_->SetFindProcessMode(g.FindProcessMode);
  engine_->SetTCPConcurrent(g.TCPConcurrent);
  engine_->SetInterface(g.Interface);
  engine_->SetUnifiedDelay(g.UnifiedDelay);
  engine_->SetMode(g.Mode);
  engine_->SetLogLevel(g.LogLevel);
  // The profile says whether IPv6 is wanted and the engine whether it is off, hence the negation.
  engine_->SetDisableIPv6(!g.IPv6);
  hub::ControllerOptions o = hub::FullControllerOptions(cfg);
  // These are blanked even when the profile sets them, so a patch brings the controller up without
  // client certificates, ECH key or debug mode.
  o.ClientAuthType.clear();
  o.ClientAuthCert.clear();
  o.EchKey.clear();
  o.IsDebug = false;
  engine_->ReCreateController(o);
}

// No map leaves every selection as it is. With one, groups it does not name keep theirs, and names
// that are not in the table or not selectable are passed over.
void CommandServer::patchSelectGroup(const std::optional<std::map<std::string, std::string>>& selected) {
  if (!selected) return;
  for (const auto& [name, proxy] : engine_->AllProxies()) {
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    if (auto* s = selectable(proxy)) s->ForceSet(it->second);
  }
}

// Both callers hold the main lock, which guards current_ and listenersOn_ here. With force,
// running listeners are stopped first so that all are opened anew; without it, each call below
// gets the new settings while the old listeners are still up.
void CommandServer::updateListeners(bool force) {
  if (!listenersOn_ || !current_) return;
  if (force) engine_->StopListener();
  const auto& g = current_->General;
  engine_->PatchInboundListeners(current_->Listeners);
  engine_->SetInboundOptions(g);
  engine_->ReCreateHTTP(g.Port);
  engine_->ReCreateSocks(g.SocksPort);
  engine_->ReCreateRedir(g.RedirPort);
  engine_->ReCreateTProxy(g.TProxyPort);
  engine_->ReCreateMixed(g.MixedPort);
  engine_->ReCreateShadowSocks(g.ShadowSocksConfig);
  engine_->ReCreateVmess(g.VmessConfig);
  engine_->ReCreateTuic(g.TuicServer);
  engine_->ReCreateTun(g.Tun);
}

Json CommandServer::getProfile(const std::string& id) {
  // The profile is read from the home directory again and not taken from current_, so the
  // overrides updateConfig merges in do not show up here.
  hub::ProfileRead read = hub::getRawConfigWithId(engine_->HomeDir(), id);
  return dumpJson(config::RawConfigJSON(read.Raw));
}

// ---- queries and controls ----

std::string CommandServer::proxiesLine(const Action& a) {
  // The envelope as reply() writes it, up to the data text's opening quote.
  std::string line = dumpJson(Json{{wire::kId, a.Id}, {wire::kMethod, a.Method}, {wire::kData, ""}});
  // The dump ends in "data":""} and loses its last two characters, the closing quote and brace.
  // The table is written into the open string, and the end of the function closes both again.
  line.resize(line.size() - 2);
  const tunnel::Proxies table = engine_->AllProxies();
  // For 1,000 proxies this reserves 384,000 bytes besides the envelope. It is only an estimate; a
  // longer line makes the string grow.
  line.reserve(line.size() + table.size() * kProxyLineBytes + 8);
  adapter::JsonText w(line, {.Quoted = true});
  w.Punct('{');
  bool first = true;
  for (const auto& [name, proxy] : table) {
    if (!proxy) continue;
    // Null entries are skipped, so the comma depends on what has been written and not on the
    // position in the table.
    if (!first) w.Punct(',');
    first = false;
    w.Key(name);
    adapter::WriteProxyJSON(*proxy, w);
  }
  w.Punct('}');
  line += "\"}\n";
  return line;
}

Task<Json> CommandServer::changeProxy(std::string data) {
  auto params = decodeTextObject(data);
  if (!params) co_return params.error().message();
  const std::string group = get(*params, wire::kGroupName);
  const std::string proxy = get(*params, wire::kProxyName);
  auto ex = ex_;
  auto fn = [this, group, proxy, ex]() -> Json {
    auto table = engine_->AllProxies();
    auto it = table.find(group);
    if (it == table.end()) return "Not found group";
    auto* s = selectable(it->second);
    if (!s) return "Group is not selectable";
    if (proxy.empty()) {
      s->ForceSet(proxy);
      return "";
    }
    auto r = RunSync(ex, s->Set(proxy));
    if (!r) return r.error().message();
    return "";
  };
  co_return co_await locked(std::move(fn));
}

Task<Json> CommandServer::asyncTestDelay(std::string data) {
  auto self = shared_from_this();
  // Suspends without holding a thread until another test gives its token back.
  auto [ec] = co_await delayTokens_.async_receive(use_result);
  if (ec) co_return "";
  ++delayRunning_;
  // Gives the token back on every way out, including the early returns and exceptions. It is
  // declared after self and so destroyed before it, which keeps s valid in the destructor.
  struct Slot {
    CommandServer* s;
    ~Slot() {
      --s->delayRunning_;
      s->delayTokens_.try_send(error_code{});
    }
  } slot{this};

  std::string name, url;
  int64_t timeout = 0;
  try {
    auto j = Json::parse(data);
    if (!j.is_object()) co_return "";
    if (auto it = j.find(wire::kProxyName); it != j.end() && !it->is_null()) name = it->get<std::string>();
    if (auto it = j.find(wire::kTestUrl); it != j.end() && !it->is_null()) url = it->get<std::string>();
    if (auto it = j.find(wire::kTimeout); it != j.end() && !it->is_null()) timeout = it->get<int64_t>();
  } catch (const Json::exception&) {
    co_return "";
  }
  // The clock starts after the token has arrived, so time spent queueing does not count against
  // the test. A request without a timeout gets 0 ms.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(timeout));
  auto table = engine_->AllProxies();
  auto it = table.find(name);
  if (it == table.end() || !it->second) {
    // An unknown proxy is answered like a failed test, with -1, but with an empty URL.
    co_return dumpJson(Json{{wire::kUrl, ""}, {wire::kName, name}, {wire::kValue, -1}});
  }
  if (url.empty()) url = engine_->DefaultTestURL();
  constant::ProxyPtr proxy = it->second;
  auto r = co_await proxy->URLTest(ctx, url, {});
  // An error and a measured 0 both become -1, so a positive value means a completed test.
  const int32_t value = (!r || *r == 0) ? -1 : static_cast<int32_t>(*r);
  co_return dumpJson(Json{{wire::kUrl, url}, {wire::kName, name}, {wire::kValue, value}});
}

Json CommandServer::traffic(bool total) {
  // setState changes this flag as its line arrives, so a traffic request sent after it already
  // sees the new value.
  const bool onlyProxy = onlyStatisticsProxy_.load();
  auto& m = tunnel::TrafficManager();
  auto [up, down] = total ? m.TotalTraffic(onlyProxy) : m.NowTraffic(onlyProxy);
  return dumpJson(Json{{wire::kDown, down}, {wire::kUp, up}});
}

Json CommandServer::getConnections() {
  Json j = tunnel::TrafficManager().GetSnapshot();
  return dumpJson(j);
}

Json CommandServer::closeConnections() {
  std::vector<statistic::TrackerPtr> all;
  tunnel::TrafficManager().Range([&](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) {
    if (auto r = t->Close(); !r) log::Debugln("close connection {}: {}", t->ID(), r.error().message());
  }
  return true;
}

Json CommandServer::closeConnection(const std::string& id) {
  auto t = tunnel::TrafficManager().Get(id);
  // False tells the application that the id is not in the table, for instance because the
  // connection has already ended.
  if (!t) return false;
  (void)t->Close();
  return true;
}

namespace {
Json providerJson(const std::string& name, const constant::provider::Provider& p, const hub::ExternalProviderInfo& info) {
  // Without subscription details the key is still sent, with null.
  Json sub = nullptr;
  if (info.SubscriptionInfo) {
    sub = Json{{"Upload", info.SubscriptionInfo->Upload},
               {"Download", info.SubscriptionInfo->Download},
               {"Total", info.SubscriptionInfo->Total},
               {"Expire", info.SubscriptionInfo->Expire}};
  }
  return Json{{wire::kName, name},
              {wire::kType, info.Type},
              {wire::kVehicleType, vehicleText(p.VehicleType())},
              {wire::kCount, info.Count},
              {wire::kPath, info.Path},
              {wire::kUpdateAt, FormatRFC3339Nano(info.UpdatedAt)},
              {wire::kSubscriptionInfo, sub}};
}
}  // namespace

// Finds only what the last getExternalProviders call listed. The shared pointer keeps the provider
// usable after the lock is released, even if the table is replaced meanwhile.
std::shared_ptr<constant::provider::Provider> CommandServer::findExternal(const std::string& name) {
  std::lock_guard lk(extMu_);
  auto it = external_.find(name);
  return it == external_.end() ? nullptr : it->second;
}

Json CommandServer::getExternalProviders() {
  std::map<std::string, std::shared_ptr<constant::provider::Provider>> table;
  for (const auto& [name, p] : engine_->ProxyProviders()) {
    if (p && p->VehicleType() != constant::provider::VehicleType::Compatible) table[name] = p;
  }
  // A rule provider takes the place of a proxy provider with the same name, since both share one
  // table.
  for (const auto& [name, p] : engine_->RuleProviders()) {
    if (p && p->VehicleType() != constant::provider::VehicleType::Compatible) table[name] = p;
  }
  {
    std::lock_guard lk(extMu_);
    external_ = table;
  }
  Json list = Json::array();
  for (const auto& [name, p] : table) {
    // A provider the engine cannot describe is left out of the answer but stays in external_, so
    // it can still be found by name.
    auto info = engine_->DescribeProvider(p);
    if (info) list.push_back(providerJson(name, *p, *info));
  }
  return dumpJson(list);
}

Json CommandServer::getExternalProvider(const std::string& name) {
  auto p = findExternal(name);
  if (!p) return "";
  auto info = engine_->DescribeProvider(p);
  if (!info) return "";
  return dumpJson(providerJson(name, *p, *info));
}

Task<Json> CommandServer::updateExternalProvider(std::string name) {
  auto self = shared_from_this();
  auto p = findExternal(name);
  if (!p) co_return "external provider is not exist";
  // Awaited without the main lock, so a slow update does not hold up other requests; p keeps the
  // provider alive even if an apply drops it meanwhile.
  auto r = co_await p->Update();
  co_return r ? std::string() : r.error().message();
}

Task<Json> CommandServer::sideLoadExternalProvider(std::string data) {
  auto params = decodeTextObject(data);
  if (!params) co_return params.error().message();
  const std::string name = get(*params, wire::kProviderName);
  const std::string content = get(*params, wire::kData);
  auto ex = ex_;
  auto fn = [this, name, content, ex]() -> Json {
    auto p = findExternal(name);
    if (!p) return "external provider is not exist";
    auto [known, r] = RunSync(ex, engine_->SideLoad(p, content));
    if (!known) return "not external provider";
    return r ? std::string() : r.error().message();
  };
  co_return co_await locked(std::move(fn));
}

Json CommandServer::updateGeoData(const std::string& data) {
  auto params = decodeTextObject(data);
  if (!params) return params.error().message();
  const std::string type = get(*params, wire::kGeoType);
  static const std::map<std::string, hub::GeoKind, std::less<>> kinds{{std::string(wire::kGeoMMDB), hub::GeoKind::MMDB},
                                                                      {std::string(wire::kGeoASN), hub::GeoKind::ASN},
                                                                      {std::string(wire::kGeoIp), hub::GeoKind::GeoIp},
                                                                      {std::string(wire::kGeoSite), hub::GeoKind::GeoSite}};
  auto kind = kinds.find(type);
  // A type outside the four is ignored and answered with an empty text.
  if (kind == kinds.end()) return "";
  // The name from the application is resolved by the engine first; if that is refused, nothing is
  // updated.
  auto path = engine_->SafeResolve(get(*params, wire::kGeoName));
  if (!path) return path.error().message();
  auto r = engine_->UpdateGeo(kind->second, *path);
  return r ? std::string() : r.error().message();
}

Json CommandServer::getCountryCode(const std::string& ip) { return engine_->CountryCode(ip); }

Json CommandServer::startLog() {
  std::lock_guard lk(logMu_);
  // Ends an earlier subscription first, so that repeated startLog calls do not have each event
  // forwarded twice.
  if (logSub_) log::UnSubscribe(logSub_);
  logSub_ = nullptr;
  auto sub = log::Subscribe();
  if (!sub) return true;
  logSub_ = *sub;
  // The forwarder gets its own handle to the subscription, so replacing logSub_ does not pull it
  // away while in use.
  asio::co_spawn(ex_, forwardLog(logSub_), logOnError);
  return true;
}

Json CommandServer::stopLog() {
  std::lock_guard lk(logMu_);
  if (logSub_) log::UnSubscribe(logSub_);
  logSub_ = nullptr;
  return true;
}

Task<void> CommandServer::forwardLog(log::Subscription sub) {
  std::weak_ptr<CommandServer> weak = weak_from_this();
  while (true) {
    auto [ec, event] = co_await sub->async_receive(use_result);
    if (ec) co_return;
    // The server is held only while one event is handled and let go before the next wait, so an
    // idle forwarder does not keep it alive.
    auto self = weak.lock();
    if (!self) co_return;
    // The level is compared for each event, so a level changed by an apply works without
    // subscribing again. Events below it are skipped.
    if (static_cast<int>(event.LogLevel) < static_cast<int>(log::Level())) continue;
    self->SendMessage(wire::kPushLog, Json{{"LogLevel", std::string(log::String(event.LogLevel))}, {"Payload", event.Payload}});
  }
}

// Called from HandleLine before the request's task starts. Null resets a value to its empty form.
// What was set before a failing key stays: if the second of three known keys has the wrong type,
// the first is applied and the third is not read.
void CommandServer::setState(const std::string& data) {
  Json j;
  try {
    j = Json::parse(data);
  } catch (const Json::exception&) {
    return;
  }
  if (!j.is_object()) return;
  std::lock_guard lk(stateMu_);
  // Keys are taken in document order; the first that does not decode ends the update.
  for (auto& [k, v] : j.items()) {
    try {
      if (k == wire::kVpnProps) {
        if (!v.is_null() && !v.is_object()) return;
        vpnProps_ = v;
      } else if (k == wire::kCurrentProfileName) {
        currentProfileName_ = v.is_null() ? std::string() : v.get<std::string>();
      } else if (k == wire::kOnlyStatisticsProxy) {
        onlyStatisticsProxy_ = v.is_null() ? false : v.get<bool>();
      } else if (k == wire::kBypassDomain) {
        bypassDomain_ = v.is_null() ? std::vector<std::string>{} : v.get<std::vector<std::string>>();
      }
    } catch (const Json::exception&) {
      return;
    }
  }
}

Json CommandServer::shutdown() {
  // Listeners go first, so that no new inbound traffic arrives while the executor shuts the rest
  // down.
  engine_->StopListener();
  hub::executor::Shutdown(*engine_);
  engine_->FreeMemory();
  std::lock_guard lk(initMu_);
  // Cleared last, so getIsInit answers true until the engine is down; after that, initTarvo can
  // set a home directory again.
  init_ = false;
  return true;
}

}  // namespace lunvo::cmd
