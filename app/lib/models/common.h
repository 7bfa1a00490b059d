#pragma once
// Run-time records the core reports (traffic, logs, connections, proxy groups) and the
// hot-key and WebDAV records the configuration carries.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/enums.h"
#include "common/json.h"

namespace lunvo::app {

DateTime nowLocal();

// One log line. Records have no value equality: two lines are the same only by identity.
struct Log {
  LogLevel logLevel = LogLevel::info;
  std::optional<std::string> payload;
  DateTime dateTime = nowLocal();

  static Result<Log> fromJson(const Json& j);
  Json toJson() const;
  // "Log{logLevel: LogLevel.info, payload: ..., dateTime: 2024-01-02 03:04:05.678}"
  std::string toString() const;
};

struct TrafficValueShow {
  double value = 0;
  TrafficUnit unit = TrafficUnit::B;
  friend bool operator==(const TrafficValueShow&, const TrafficValueShow&) = default;
};

struct TrafficValue {
  std::int64_t value = 0;
  TrafficValueShow trafficValueShow() const;
  std::string showValue() const;
  std::string showUnit() const;
  std::string show() const;  // "1.5 KB"
  std::string toString() const;  // "1.5KB"
  friend bool operator==(const TrafficValue&, const TrafficValue&) = default;
};

struct Traffic {
  std::int64_t time = 0;  // milliseconds since the epoch when the sample was made
  TrafficValue up;
  TrafficValue down;

  static Traffic make(std::optional<std::int64_t> up = std::nullopt,
                      std::optional<std::int64_t> down = std::nullopt);
  static Traffic make(std::optional<std::int64_t> up, std::optional<std::int64_t> down, DateTime now);
  // A reply of "getTraffic" / "getTotalTraffic".
  static Result<Traffic> fromMap(const Json& j);
  std::string toString() const;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

struct FileInfo {
  std::int64_t size = 0;
  DateTime lastModified;
  std::string desc(DateTime now) const;
};

struct Metadata {
  std::int64_t uid = 0;
  std::string network, sourceIP, sourcePort, destinationIP, destinationPort, host, process,
      remoteDestination;
  static Metadata fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct Connection {
  std::string id;
  std::optional<double> upload;
  std::optional<double> download;
  DateTime start;
  Metadata metadata;
  std::vector<std::string> chains;

  static Result<Connection> fromJson(const Json& j);
  static Connection fromJsonOrThrow(const Json& j);
  Json toJson() const;
  // "tcp://host/1.2.3.4:443"
  std::string desc() const;
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Proxy {
  std::string name;
  std::string type;
  std::optional<std::string> now;
  static Proxy fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

struct Group {
  GroupType type = GroupType::Selector;
  std::vector<Proxy> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  static Result<Group> fromJson(const Json& j);
  static Group fromJsonOrThrow(const Json& j);
  Json toJson() const;
  // The name the group shows as selected, given the user's choice (possibly empty).
  std::string getCurrentSelectedName(const std::string& chosen) const;
  friend bool operator==(const Group&, const Group&) = default;
};

const Group* getGroup(const std::vector<Group>& groups, std::string_view name);

struct HotKeyAction {
  HotAction action = HotAction::start;
  std::optional<std::int64_t> key;
  std::set<KeyboardModifier> modifiers;
  static HotKeyAction fromJsonOrThrow(const Json& j);
  static Result<HotKeyAction> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const HotKeyAction&, const HotKeyAction&) = default;
};

// WebDAV backup target; the password is protected on disk by the configuration writer.
struct DAV {
  std::string uri;
  std::string user;
  std::string password;
  std::string fileName = "backup.zip";
  static DAV fromJsonOrThrow(const Json& j);
  static Result<DAV> fromJson(const Json& j);
  Json toJson() const;
  std::string toString() const;  // the password masked
  friend bool operator==(const DAV&, const DAV&) = default;
};

struct IpInfo {
  std::string ip;
  std::string countryCode;
  static Result<IpInfo> fromIpwhoIsJson(const Json& j);
  static Result<IpInfo> fromIpSbJson(const Json& j);
  static Result<IpInfo> fromIpApiCoJson(const Json& j);
  static Result<IpInfo> fromIpInfoIoJson(const Json& j);
  std::string toString() const;
  friend bool operator==(const IpInfo&, const IpInfo&) = default;
};

// Filters behind the logs and connections lists.
std::vector<Log> filterLogs(const std::vector<Log>& logs, const std::vector<std::string>& keywords,
                            const std::string& query);
std::vector<Connection> filterConnections(const std::vector<Connection>& connections,
                                          const std::vector<std::string>& keywords,
                                          const std::string& query);

}  // namespace lunvo::app
