/*
 * Turns each call of the facade into a request on m_transport, and the text that comes back into
 * typed records or an error. Traffic, delay, memory and single-provider replies are decoded right
 * in the reply callback; groups, connections and provider lists go through onWorker, which decodes
 * on the thread pool and posts the result back to the application's thread. The decode functions
 * take just the reply text, so tests can call them directly. init copies the geodata files before
 * it sends initTarvo, and reads the assets directory and failure handler at that moment, so both
 * must be set earlier.
 */
#include "bridge/tarvo_core.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

namespace lunvo::app {
namespace {

// Decodes off the event loop and hands the plain result back to it.
template <class T>
void onWorker(std::function<T()> work, std::function<void(T)> done) {
  // The application object receives the posted result, so done runs on the thread that object
  // lives in, whichever pool thread did the work.
  QObject* home = QCoreApplication::instance();
  QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done), home]() mutable {
    // What a shared_ptr points to stays non-const inside a lambda that is not mutable, so done can
    // take the decoded value by move. Capturing the value itself would force a copy of a possibly
    // large list.
    auto result = std::make_shared<T>(work());
    QMetaObject::invokeMethod(home, [done = std::move(done), result]() { done(std::move(*result)); },
                              Qt::QueuedConnection);
  });
}

// Empty text counts as zero traffic, not as a failure; other text that does not parse comes back
// as the parser's error.
Result<Traffic> trafficOf(const std::string& reply) {
  if (reply.empty()) { return Traffic::make(0, 0); }
  auto j = json::parse(reply);
  if (!j) { return std::unexpected(j.error()); }
  return Traffic::fromMap(*j);
}

}  // namespace

// Stops at the first file that fails and returns its error; files copied before it stay in place.
Result<void> TarvoCore::initGeo(const QString& homeDir, const QString& assetsDir) {
  if (!QDir().mkpath(homeDir)) { return std::unexpected("cannot create " + homeDir.toStdString()); }
  for (const char* name : {"geoip.ulvidb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
    QString target = QDir(homeDir).filePath(name);
    // A file already in the home directory is kept whatever it holds, so a user's own copy
    // survives. When all four exist, assetsDir is not read.
    if (QFile::exists(target)) { continue; }
    QFile source(QDir(assetsDir).filePath(name));
    if (!source.open(QIODevice::ReadOnly)) {
      return std::unexpected("cannot read asset " + std::string(name) + ": " + source.errorString().toStdString());
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly)) { return std::unexpected("cannot write " + target.toStdString()); }
    QByteArray bytes = source.readAll();
    // Writes are buffered, so an error such as a full disk may show only at the flush; that is why
    // both the count and the flush are checked.
    if (out.write(bytes) != bytes.size() || !out.flush()) {
      return std::unexpected("cannot write " + target.toStdString());
    }
  }
  return {};
}

void TarvoCore::init(const QString& homeDir, Done<bool> done) {
  QString assets = m_assetsDir.isEmpty() ? QDir(QCoreApplication::applicationDirPath()).filePath("assets/data")
                                         : m_assetsDir;
  // The core is not asked to initialise unless all the geodata files are in place. On failure the
  // error text goes to the handler if one is set, and the process goes on; with no handler the
  // process ends here.
  if (auto r = initGeo(homeDir, assets); !r) {
    if (m_onGeoFailure) {
      m_onGeoFailure(r.error());
    } else {
      std::exit(0);
    }
    return;
  }
  m_transport.invoke<bool>(ActionMethod::initTarvo, {.data = homeDir.toStdString()}, std::move(done));
}

// With no time-out options the transport's defaults apply: an unanswered call yields false after
// thirty seconds, so false can mean either "not initialised" or "no answer".
void TarvoCore::isInit(Done<bool> done) { m_transport.invoke<bool>(ActionMethod::getIsInit, {}, std::move(done)); }

// The state travels as JSON text inside the data string, not as a nested object; the other
// requests with structured parameters do the same.
void TarvoCore::setState(const CoreState& state, Done<bool> done) {
  m_transport.invoke<bool>(ActionMethod::setState, {.data = state.toJson().dump()}, std::move(done));
}

// The time-out text is what tells a silent core from an empty answer: without onTimeout the caller
// would get the default empty string.
void TarvoCore::updateConfig(const UpdateConfigParams& params, Done<std::string> done) {
  m_transport.invoke<std::string>(
      ActionMethod::updateConfig,
      {.data = params.toJson().dump(), .timeout = std::chrono::seconds(120),
       .onTimeout = [] { return std::string("内核无响应, 配置下发超时"); }},
      std::move(done));
}

// The configuration is sent as it stands, with no JSON wrapping. Thirty seconds equals the default
// wait, so what the options change is the text given on time-out.
void TarvoCore::validateConfig(const std::string& text, Done<std::string> done) {
  m_transport.invoke<std::string>(
      ActionMethod::validateConfig,
      {.data = text, .timeout = std::chrono::seconds(30), .onTimeout = [] { return std::string("内核无响应, 配置校验超时"); }},
      std::move(done));
}

// Takes group names from the "all" list of "GLOBAL", keeping its order, then replaces the member
// names in each group by their objects. With "GLOBAL" listing B, x, A, y, z, where only B and A
// have a group type, the result is GLOBAL, B, A.
Result<std::vector<Group>> decodeProxiesGroups(const std::string& reply) {
  std::vector<Group> out;
  if (reply.empty()) { return out; }
  auto parsed = json::parse(reply);
  if (!parsed) { return std::unexpected(parsed.error()); }
  const Json& all = *parsed;
  if (!all.is_object()) { return std::unexpected(std::string("proxies: expected an object")); }
  if (all.empty()) { return out; }
  // fromJsonOrThrow reports bad data by throwing; the guard turns that into the error of the
  // returned Result, so nothing is thrown out of the pool job.
  return json::guard([&] {
    // "GLOBAL" goes in without the type check made on the names it lists. If the reply has no such
    // entry, the loop below skips it and the result is empty.
    std::vector<std::string> names{"GLOBAL"};
    const Json* global = json::member(all, "GLOBAL");
    if (global) {
      for (const auto& n : json::readStringList(*global, "all", {})) {
        const Json* entry = json::member(all, n);
        if (!entry) { continue; }
        auto type = json::readOptString(*entry, "type");
        // The type decides what is a group: "Socks5" is a plain proxy and "Smart" is no known
        // GroupType, so both are left out here, though they can still appear as members.
        if (type && enumFromName<GroupType>(*type)) { names.push_back(n); }
      }
    }
    for (const auto& name : names) {
      const Json* entry = json::member(all, name);
      if (!entry) { continue; }
      // Works on a copy, because the reply must keep its plain name lists for the groups still to
      // be resolved.
      Json group = *entry;
      Json members = Json::array();
      for (const auto& n : json::readStringList(*entry, "all", {})) {
        // Resolves one level only: when B lists A, the object put in for A still has names in its
        // own "all". Names without an entry are dropped.
        if (const Json* m = json::member(all, n)) { members.push_back(*m); }
      }
      group["all"] = std::move(members);
      out.push_back(Group::fromJsonOrThrow(group));
    }
    return out;
  });
}

void TarvoCore::getProxiesGroups(Done<Result<std::vector<Group>>> done) {
  m_transport.invoke<std::string>(ActionMethod::getProxies, {.timeout = std::chrono::seconds(5)},
                                  [done = std::move(done)](std::string reply) {
                                    onWorker<Result<std::vector<Group>>>(
                                        [reply = std::move(reply)] { return decodeProxiesGroups(reply); }, done);
                                  });
}

void TarvoCore::changeProxy(const ChangeProxyParams& params, Done<std::string> done) {
  m_transport.invoke<std::string>(ActionMethod::changeProxy, {.data = params.toJson().dump()}, std::move(done));
}

// A time-out is reported as a successful Delay of -1 for the proxy and URL asked about, not as an
// error.
void TarvoCore::getDelay(const std::string& testUrl, const std::string& proxyName, Done<Result<Delay>> done) {
  Json data = Json::object();
  data["proxy-name"] = proxyName;
  data["timeout"] = 5000;
  data["test-url"] = testUrl;
  m_transport.invoke<std::string>(
      ActionMethod::asyncTestDelay,
      {.data = data.dump(), .timeout = std::chrono::seconds(6),
       .onTimeout = [testUrl, proxyName] { return Delay{proxyName, testUrl, -1}.toJson().dump(); }},
      [done = std::move(done)](std::string reply) {
        auto j = json::parse(reply);
        if (!j) {
          done(std::unexpected(j.error()));
          return;
        }
        done(Delay::fromJson(*j));
      });
}

void TarvoCore::getTraffic(Done<Result<Traffic>> done) {
  m_transport.invoke<std::string>(ActionMethod::getTraffic, {},
                                  [done = std::move(done)](std::string r) { done(trafficOf(r)); });
}

void TarvoCore::getTotalTraffic(Done<Result<Traffic>> done) {
  m_transport.invoke<std::string>(ActionMethod::getTotalTraffic, {},
                                  [done = std::move(done)](std::string r) { done(trafficOf(r)); });
}

// The empty callback drops the answer, so the caller learns neither of success nor of a time-out.
void TarvoCore::resetTraffic() {
  m_transport.invoke<Json>(ActionMethod::resetTraffic, {}, [](Json) {});
}

Result<std::vector<Connection>> decodeConnections(const std::string& reply) {
  auto j = json::parse(reply);
  if (!j) { return std::unexpected(j.error()); }
  return json::guard([&] {
    std::vector<Connection> out;
    // member gives null both for an absent list and for "connections":null, and either way the
    // result is an empty list. One bad entry further down fails the whole reply.
    if (const Json* list = json::member(*j, "connections")) {
      if (!list->is_array()) { throw JsonError("connections: expected a list"); }
      out.reserve(list->size());
      for (const auto& c : *list) { out.push_back(Connection::fromJsonOrThrow(c)); }
    }
    return out;
  });
}

void TarvoCore::getConnections(Done<Result<std::vector<Connection>>> done) {
  m_transport.invoke<std::string>(ActionMethod::getConnections, {}, [done = std::move(done)](std::string reply) {
    // A busy core's list runs to megabytes and comes every second: decoded on a worker, so
    // the window keeps drawing meanwhile.
    onWorker<Result<std::vector<Connection>>>([reply = std::move(reply)] { return decodeConnections(reply); },
                                             std::move(done));
  });
}

void TarvoCore::closeConnections() {
  m_transport.invoke<bool>(ActionMethod::closeConnections, {}, [](bool) {});
}

void TarvoCore::closeConnection(const std::string& id) {
  m_transport.invoke<bool>(ActionMethod::closeConnection, {.data = id}, [](bool) {});
}

// Needs no json::guard, since fromJson returns its error instead of throwing. The first bad entry
// discards the providers already decoded.
Result<std::vector<ExternalProvider>> decodeExternalProviders(const std::string& reply) {
  std::vector<ExternalProvider> out;
  if (reply.empty()) { return out; }
  auto j = json::parse(reply);
  if (!j) { return std::unexpected(j.error()); }
  if (!j->is_array()) { return std::unexpected(std::string("providers: expected a list")); }
  for (const auto& e : *j) {
    auto p = ExternalProvider::fromJson(e);
    if (!p) { return std::unexpected(p.error()); }
    out.push_back(std::move(*p));
  }
  return out;
}

void TarvoCore::getExternalProviders(Done<Result<std::vector<ExternalProvider>>> done) {
  m_transport.invoke<std::string>(ActionMethod::getExternalProviders, {}, [done = std::move(done)](std::string reply) {
    onWorker<Result<std::vector<ExternalProvider>>>([reply = std::move(reply)] { return decodeExternalProviders(reply); },
                                                   done);
  });
}

// There are three outcomes: a provider, a success holding no value when the reply is empty, and an
// error when the text does not decode.
void TarvoCore::getExternalProvider(const std::string& name, Done<Result<std::optional<ExternalProvider>>> done) {
  m_transport.invoke<std::string>(ActionMethod::getExternalProvider, {.data = name},
                                  [done = std::move(done)](std::string reply) {
                                    if (reply.empty()) {
                                      done(std::optional<ExternalProvider>{});
                                      return;
                                    }
                                    auto j = json::parse(reply);
                                    if (!j) {
                                      done(std::unexpected(j.error()));
                                      return;
                                    }
                                    auto p = ExternalProvider::fromJson(*j);
                                    if (!p) {
                                      done(std::unexpected(p.error()));
                                      return;
                                    }
                                    done(std::optional<ExternalProvider>(std::move(*p)));
                                  });
}

void TarvoCore::updateGeoData(const UpdateGeoDataParams& params, Done<std::string> done) {
  // A download the core never answered for is not a success: the page would claim a fresh
  // file that may not exist.
  m_transport.invoke<std::string>(ActionMethod::updateGeoData,
                                  {.data = params.toJson().dump(),
                                   .timeout = std::chrono::seconds(60),
                                   .onTimeout = [] { return std::string("timed out"); }},
                                  std::move(done));
}

void TarvoCore::startListener(Done<bool> done) {
  m_transport.invoke<bool>(ActionMethod::startListener, {}, [done = std::move(done)](bool v) {
    // done defaults to an empty function, and calling an empty std::function throws, so it is
    // tested first.
    if (done) { done(v); }
  });
}

void TarvoCore::stopListener(Done<bool> done) {
  m_transport.invoke<bool>(ActionMethod::stopListener, {}, [done = std::move(done)](bool v) {
    if (done) { done(v); }
  });
}

void TarvoCore::startLog() { m_transport.invoke<Json>(ActionMethod::startLog, {}, [](Json) {}); }
void TarvoCore::stopLog() { m_transport.invoke<bool>(ActionMethod::stopLog, {}, [](bool) {}); }
void TarvoCore::requestGc() { m_transport.invoke<bool>(ActionMethod::forceGc, {}, [](bool) {}); }

void TarvoCore::getMemory(Done<Result<std::int64_t>> done) {
  m_transport.invoke<std::string>(ActionMethod::getMemory, {}, [done = std::move(done)](std::string reply) {
    if (reply.empty()) {
      done(std::int64_t{0});
      return;
    }
    char* end = nullptr;
    long long v = std::strtoll(reply.c_str(), &end, 10);
    // Accepts the text only if digits were read and nothing follows them: "2048" passes, "20x"
    // stops at the x, and "abc" leaves end at the start.
    if (end == reply.c_str() || *end != '\0') {
      done(std::unexpected("memory: not a number \"" + reply + "\""));
      return;
    }
    done(static_cast<std::int64_t>(v));
  });
}

}  // namespace lunvo::app
