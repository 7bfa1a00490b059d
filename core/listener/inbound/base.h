#pragma once
// What every named listener entry shares: the common keys and the common object (name, parsed
// listen address and port list, the addresses it listens on), the three additions that tag its
// connections, the comparison of a running entry's options with newly parsed ones, the "users"
// list and its auth store, and the REALITY settings block.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/netip.h"
#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "constant/listener.h"
#include "listener/auth/auth.h"
#include "listener/config/auth_server.h"
#include "adapter/inbound/inbound.h"

namespace lunvo::listener::inbound {

using Json = nlohmann::ordered_json;

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
};
LUNVO_DESCRIBE(BaseOption, "inbound",
               LUNVO_FIELD(NameStr, "name"),
               LUNVO_FIELD(Listen, "listen,omitempty"),
               LUNVO_FIELD(Port, "port,omitempty"),
               LUNVO_FIELD(SpecialRules, "rule,omitempty"),
               LUNVO_FIELD(SpecialProxy, "proxy,omitempty"))

struct AuthUser {
  std::string Username;
  std::string Password;
};
LUNVO_DESCRIBE(AuthUser, "inbound", LUNVO_FIELD(Username, "username"), LUNVO_FIELD(Password, "password"))

// Absent (no list), empty, or one or more users: three different stores.
using AuthUsers = std::optional<std::vector<AuthUser>>;
// The default store for no list, the nil store for an empty one, a store of its own otherwise.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};
LUNVO_DESCRIBE(RealityLimitFallback, "inbound",
               LUNVO_FIELD(AfterBytes, "after-bytes,omitempty"),
               LUNVO_FIELD(BytesPerSec, "bytes-per-sec,omitempty"),
               LUNVO_FIELD(BurstBytesPerSec, "burst-bytes-per-sec,omitempty"))

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  reality::Config Build() const;
};
LUNVO_DESCRIBE(RealityConfig, "inbound",
               LUNVO_FIELD(Dest, "dest"),
               LUNVO_FIELD(PrivateKey, "private-key"),
               LUNVO_FIELD(ShortID, "short-id"),
               LUNVO_FIELD(ServerNames, "server-names"),
               LUNVO_FIELD(MaxTimeDifference, "max-time-difference,omitempty"),
               LUNVO_FIELD(Proxy, "proxy,omitempty"),
               LUNVO_FIELD(LimitFallbackUpload, "limit-fallback-upload,omitempty"),
               LUNVO_FIELD(LimitFallbackDownload, "limit-fallback-download,omitempty"))

// JSON forms used by the comparison: field names as keys, declaration order.
Json ToJson(const BaseOption& o);
Json ToJson(const AuthUsers& users);
Json ToJson(const std::optional<RealityConfig>& r);

// An option record seen as an InboundConfig: its JSON text (the kind left out) is its identity.
class OptionConfig : public constant::InboundConfig {
public:
  virtual Json ToJSON() const = 0;
  virtual const BaseOption& Base() const = 0;
  std::string Name() const override { return Base().NameStr; }
  // True exactly when both JSON texts are identical.
  bool Equal(const constant::InboundConfig& other) const override;
  std::string String() const { return ToJSON().dump(); }
};

// The option record as the entry's configuration.
template <typename Option>
class Config final : public OptionConfig {
public:
  explicit Config(std::shared_ptr<Option> o) : o_(std::move(o)) {}
  Json ToJSON() const override { return ToJson(*o_); }
  const BaseOption& Base() const override { return *o_; }
  const Option& option() const { return *o_; }

private:
  std::shared_ptr<Option> o_;
};

// An entry's kind, the "type" it was made from; part of its identity on reload.
class Kinded {
public:
  virtual ~Kinded() = default;
  virtual std::string Kind() const = 0;
};

// The common object every entry embeds.
class Base {
public:
  // Writes "0.0.0.0" into an empty Listen of the record itself, parses the listen address (an
  // IP literal) and the port list.
  static Result<Base> New(BaseOption& option);
  const std::string& Name() const { return name_; }
  // Every address, port by port in written order ("host:0" without ports), joined by ",".
  std::string RawAddress() const;
  // True when the port list names at least one range.
  bool HasPorts() const { return !ports_.empty(); }
  // Made anew on each call: in-name, special rules, special proxy.
  adapter::inbound::Additions Additions() const;

private:
  BaseOption* config_ = nullptr;
  std::string name_;
  std::string specialRules_;
  IpAddr listenAddr_;
  common::utils::IntRanges<uint16_t> ports_;
};

std::vector<std::string> SplitAddresses(const std::string& raw);

// The decoder every entry kind is read with.
const common::structure::Decoder& InboundDecoder();

}  // namespace lunvo::listener::inbound
