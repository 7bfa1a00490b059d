/*
 * Turns the shared records into JSON and back, formats them as text, and filters logs and
 * connections for a search. The fromJsonOrThrow readers call each other for nested records, so one
 * bad inner value fails the whole outer record. The fromJson forms do their reading inside
 * json::guard and return a Result, which is what a caller that must not see exceptions uses.
 * Writers use the same member names as the readers, so the two sides have to be changed together.
 */
#include "models/common.h"

#include <algorithm>

#include <QString>
#include <fmt/format.h>

#include "common/other.h"

namespace lunvo::app {
namespace {
// Goes through QString so that letters outside ASCII are lowered too; a byte-by-byte tolower would
// miss them in UTF-8 text.
std::string lower(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}
}  // namespace

DateTime nowLocal() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Result<Log> Log::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "Log");
    const Json* lv = json::member(j, "LogLevel");
    // The level is required, while a log without a payload is accepted.
    if (!lv) { throw JsonError("LogLevel: missing"); }
    Log log;
    log.logLevel = json::enumFrom<LogLevel>(*lv, "LogLevel");
    log.payload = json::readOptString(j, "Payload");
    return log;
  });
}

// The time is left out here and is not read by fromJson either, so a log that is written and read
// back does not keep it.
Json Log::toJson() const {
  Json j = Json::object();
  j["LogLevel"] = enumName(logLevel);
  j["Payload"] = json::fromOpt(payload);
  return j;
}

std::string Log::toString() const {
  return "Log{logLevel: " + enumToString(logLevel) + ", payload: " + payload.value_or("null") +
         ", dateTime: " + localDateTimeText(dateTime) + "}";
}

TrafficValueShow TrafficValue::trafficValueShow() const {
  constexpr double kTB = 1099511627776.0, kGB = 1073741824.0, kMB = 1048576.0;
  auto v = static_cast<double>(value);
  if (value > 1099511627776LL) { return {v / kTB, TrafficUnit::TB}; }
  if (value > 1073741824LL) { return {v / kGB, TrafficUnit::GB}; }
  if (value > 1048576LL) { return {v / kMB, TrafficUnit::MB}; }
  if (value <= 1024) { return {v, TrafficUnit::B}; }
  return {v / 1024.0, TrafficUnit::KB};
}

std::string TrafficValue::showValue() const { return other::fixed(trafficValueShow().value); }
std::string TrafficValue::showUnit() const { return std::string(enumName(trafficValueShow().unit)); }
std::string TrafficValue::show() const { return showValue() + " " + showUnit(); }
std::string TrafficValue::toString() const { return showValue() + showUnit(); }

Traffic Traffic::make(std::optional<std::int64_t> up, std::optional<std::int64_t> down) {
  return make(up, down, nowLocal());
}

// A missing count becomes 0. The time arrives in microseconds and is cut to whole milliseconds:
// 1500999 becomes 1500. Taking the time as a parameter gives callers a result that does not depend
// on the clock.
Traffic Traffic::make(std::optional<std::int64_t> up, std::optional<std::int64_t> down, DateTime now) {
  return Traffic{now.time_since_epoch().count() / 1000, TrafficValue{up.value_or(0)},
                 TrafficValue{down.value_or(0)}};
}

// The time is the moment of reading, not something taken from the JSON, so reading the same object
// twice can give two different records.
Result<Traffic> Traffic::fromMap(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "Traffic");
    return make(json::readOptInt(j, "up"), json::readOptInt(j, "down"));
  });
}

std::string Traffic::toString() const { return up.toString() + "↑ " + down.toString() + "↓"; }

std::string FileInfo::desc(DateTime now) const {
  return TrafficValue{size}.show() + "  ·  " + other::lastUpdateTimeDesc(lastModified, now);
}

// All nine members are required, and one that is missing fails the connection around it. The ports
// are read as strings and stay text, which is how Connection::desc appends them.
Metadata Metadata::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "metadata");
  Metadata m;
  m.uid = json::requireInt(j, "uid");
  m.network = json::requireString(j, "network");
  m.sourceIP = json::requireString(j, "sourceIP");
  m.sourcePort = json::requireString(j, "sourcePort");
  m.destinationIP = json::requireString(j, "destinationIP");
  m.destinationPort = json::requireString(j, "destinationPort");
  m.host = json::requireString(j, "host");
  m.process = json::requireString(j, "process");
  m.remoteDestination = json::requireString(j, "remoteDestination");
  return m;
}

Json Metadata::toJson() const {
  Json j = Json::object();
  j["uid"] = uid;
  j["network"] = network;
  j["sourceIP"] = sourceIP;
  j["sourcePort"] = sourcePort;
  j["destinationIP"] = destinationIP;
  j["destinationPort"] = destinationPort;
  j["host"] = host;
  j["process"] = process;
  j["remoteDestination"] = remoteDestination;
  return j;
}

Connection Connection::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "Connection");
  Connection c;
  c.id = json::requireString(j, "id");
  c.upload = json::readOptReal(j, "upload");
  c.download = json::readOptReal(j, "download");
  std::string start = json::requireString(j, "start");
  auto t = parseIso(start);
  // A start time that cannot be parsed rejects the whole connection instead of leaving a default
  // time in it. The text is put into the message so that the bad value can be seen.
  if (!t) { throw JsonError("start: invalid date-time \"" + start + "\""); }
  c.start = *t;
  const Json* md = json::member(j, "metadata");
  if (!md) { throw JsonError("metadata: missing"); }
  c.metadata = Metadata::fromJsonOrThrow(*md);
  c.chains = json::requireStringList(j, "chains");
  return c;
}

Result<Connection> Connection::fromJson(const Json& j) {
  return json::guard([&] { return fromJsonOrThrow(j); });
}

Json Connection::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["upload"] = json::fromOpt(upload);
  j["download"] = json::fromOpt(download);
  j["start"] = isoLocal(start);
  j["metadata"] = metadata.toJson();
  j["chains"] = json::fromList(chains);
  return j;
}

std::string Connection::desc() const {
  std::string target;
  for (const auto* part : {&metadata.host, &metadata.destinationIP}) {
    if (part->empty()) { continue; }
    if (!target.empty()) { target += "/"; }
    target += *part;
  }
  return metadata.network + "://" + target + ":" + metadata.destinationPort;
}

Proxy Proxy::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "Proxy");
  return Proxy{json::requireString(j, "name"), json::requireString(j, "type"),
               json::readOptString(j, "now")};
}

Json Proxy::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = type;
  j["now"] = json::fromOpt(now);
  return j;
}

// The type and the name are required. The now, hidden and testUrl members stay absent when they
// are not given, and toJson passes them through json::fromOpt, while a missing icon becomes an
// empty string.
Group Group::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "Group");
  Group g;
  const Json* t = json::member(j, "type");
  if (!t) { throw JsonError("type: missing"); }
  g.type = json::enumFrom<GroupType>(*t, "type");
  // A missing list is accepted and adds no proxies, but a value of another kind is refused, and
  // the first proxy that cannot be read fails the whole group.
  if (const Json* all = json::member(j, "all")) {
    if (!all->is_array()) { throw JsonError("all: expected a list"); }
    for (const auto& p : *all) { g.all.push_back(Proxy::fromJsonOrThrow(p)); }
  }
  g.now = json::readOptString(j, "now");
  g.hidden = json::readOptBool(j, "hidden");
  g.testUrl = json::readOptString(j, "testUrl");
  g.icon = json::readString(j, "icon", "");
  g.name = json::requireString(j, "name");
  return g;
}

Result<Group> Group::fromJson(const Json& j) {
  return json::guard([&] { return fromJsonOrThrow(j); });
}

Json Group::toJson() const {
  Json j = Json::object();
  j["type"] = enumName(type);
  Json list = Json::array();
  for (const auto& p : all) { list.push_back(p.toJson()); }
  j["all"] = std::move(list);
  j["now"] = json::fromOpt(now);
  j["hidden"] = json::fromOpt(hidden);
  j["testUrl"] = json::fromOpt(testUrl);
  j["icon"] = icon;
  j["name"] = name;
  return j;
}

// For a computed type the group's own now wins and chosen is the fallback; for the others it is
// the other way round. With now "A" and chosen "B" the result is "A" for a computed type and "B"
// otherwise. When both are empty or absent the result is an empty string, so callers have to
// expect one.
std::string Group::getCurrentSelectedName(const std::string& chosen) const {
  if (isComputedSelected(type)) { return now && !now->empty() ? *now : chosen; }
  if (!chosen.empty()) { return chosen; }
  return now.value_or("");
}

// The result points into groups, so it holds only while that vector lives and is not changed. With
// two groups of the same name the first one wins, and an unknown name gives null.
const Group* getGroup(const std::vector<Group>& groups, std::string_view name) {
  for (const auto& g : groups) {
    if (g.name == name) { return &g; }
  }
  return nullptr;
}

HotKeyAction HotKeyAction::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "HotKeyAction");
  HotKeyAction h;
  const Json* a = json::member(j, "action");
  if (!a) { throw JsonError("action: missing"); }
  h.action = json::enumFrom<HotAction>(*a, "action");
  h.key = json::readOptInt(j, "key");
  // Missing modifiers are accepted and add nothing. If the member is there it must be a list, and
  // each entry must name a known modifier, or the whole action fails.
  if (const Json* m = json::member(j, "modifiers")) {
    if (!m->is_array()) { throw JsonError("modifiers: expected a list"); }
    for (const auto& e : *m) { h.modifiers.insert(json::enumFrom<KeyboardModifier>(e, "modifiers")); }
  }
  return h;
}

Result<HotKeyAction> HotKeyAction::fromJson(const Json& j) {
  return json::guard([&] { return fromJsonOrThrow(j); });
}

Json HotKeyAction::toJson() const {
  Json j = Json::object();
  j["action"] = enumName(action);
  j["key"] = json::fromOpt(key);
  Json mods = Json::array();
  for (auto m : modifiers) { mods.push_back(enumName(m)); }
  j["modifiers"] = std::move(mods);
  return j;
}

DAV DAV::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "dav");
  DAV d;
  d.uri = json::requireString(j, "uri");
  d.user = json::requireString(j, "user");
  d.password = json::requireString(j, "password");
  // The one member with a fallback; the other three must be present.
  d.fileName = json::readString(j, "fileName", "backup.zip");
  return d;
}

Result<DAV> DAV::fromJson(const Json& j) {
  return json::guard([&] { return fromJsonOrThrow(j); });
}

// Holds the real password, unlike toString, because fromJsonOrThrow needs it to restore the
// record.
Json DAV::toJson() const {
  Json j = Json::object();
  j["uri"] = uri;
  j["user"] = user;
  j["password"] = password;
  j["fileName"] = fileName;
  return j;
}

// The password is replaced by a fixed row of asterisks, so the text does not give away its length
// either.
std::string DAV::toString() const {
  return "DAV(uri: " + uri + ", user: " + user + ", password: ******, fileName: " + fileName + ")";
}

namespace {
// Shared by the four readers below, which differ only in the key of the country code. Both members
// must be strings; otherwise the failure is returned as a value and nothing is thrown, so no
// json::guard is needed here.
Result<IpInfo> readIpInfo(const Json& j, const char* countryKey) {
  const Json* ip = json::member(j, "ip");
  const Json* cc = json::member(j, countryKey);
  if (!ip || !cc || !ip->is_string() || !cc->is_string()) {
    return std::unexpected(std::string("invalid json"));
  }
  return IpInfo{ip->get<std::string>(), cc->get<std::string>()};
}
}  // namespace

Result<IpInfo> IpInfo::fromIpwhoIsJson(const Json& j) { return readIpInfo(j, "country_code"); }
Result<IpInfo> IpInfo::fromIpSbJson(const Json& j) { return readIpInfo(j, "country_code"); }
Result<IpInfo> IpInfo::fromIpApiCoJson(const Json& j) { return readIpInfo(j, "country_code"); }
// This service keeps the code under "country", where the other three use "country_code".
Result<IpInfo> IpInfo::fromIpInfoIoJson(const Json& j) { return readIpInfo(j, "country"); }

std::string IpInfo::toString() const { return "IpInfo{ip: " + ip + ", countryCode: " + countryCode + "}"; }

// A log is kept when its level equals every keyword and the query occurs in its payload or level
// name. No keywords keeps all levels, while two different levels keep nothing, since a log has
// just one. The query "err" finds each error log whatever its payload. The order of the input is
// kept.
std::vector<Log> filterLogs(const std::vector<Log>& logs, const std::vector<std::string>& keywords,
                            const std::string& query) {
  std::string q = lower(query);
  std::vector<Log> out;
  for (const auto& log : logs) {
    std::string level(enumName(log.logLevel));
    bool keep = std::all_of(keywords.begin(), keywords.end(), [&](const auto& k) { return k == level; });
    if (!keep) { continue; }
    if (q.empty() || lower(log.payload.value_or("")).find(q) != std::string::npos ||
        level.find(q) != std::string::npos) {
      out.push_back(log);
    }
  }
  return out;
}

std::vector<Connection> filterConnections(const std::vector<Connection>& connections,
                                          const std::vector<std::string>& keywords,
                                          const std::string& query) {
  std::string u = lower(query);
  std::string t = QString::fromStdString(u).trimmed().toStdString();
  std::vector<Connection> out;
  for (const auto& c : connections) {
    // Each keyword must be the process or one of the chain names, so keywords narrow the result
    // together: "curl" and "DIRECT" keep the connections of curl that go through DIRECT.
    bool keep = std::all_of(keywords.begin(), keywords.end(), [&](const auto& k) {
      return k == c.metadata.process || std::find(c.chains.begin(), c.chains.end(), k) != c.chains.end();
    });
    if (!keep) { continue; }
    // The names are joined so that one search covers the whole chain; a query that spans two
    // neighbouring names matches as well.
    std::string chains;
    for (const auto& ch : c.chains) { chains += ch; }
    auto has = [](const std::string& hay, const std::string& needle) {
      // Only the text searched is lowered here, as the query was lowered above. An empty query is
      // found in any text, so it keeps every connection that passed the keywords.
      return lower(hay).find(needle) != std::string::npos;
    };
    if (has(c.metadata.network, t) || has(c.metadata.host, t) || has(c.metadata.destinationIP, u) ||
        has(c.metadata.process, t) || has(chains, t)) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace lunvo::app
