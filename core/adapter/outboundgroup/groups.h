#pragma once
// The group kinds. Selector uses the member the user picked; Fallback the first member alive
// for its test URL (a fixed member wins while alive); URLTest the fastest alive member, kept
// unless another is faster by more than the tolerance and recomputed at most every 10 s;
// LoadBalance spreads connections over alive members by consistent hashing of the site,
// round-robin, or sticky source/destination sessions.

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_base.h"
#include "common/base/atomic_shared_ptr.h"
#include "common/lru/lru.h"
#include "common/singledo/singledo.h"

namespace lunvo::adapter::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
};

// The process-wide default test URL (replaced by the control plane).
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// The parts of the three selectable kinds' adapter faces that do not depend on the choice.
class ChoosingGroup : public GroupBase, public SelectAble {
public:
  using GroupBase::GroupBase;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return choose(touch); }
  std::string Now() override;
  // The members without touching.
  std::vector<ProxyPtr> Proxies() { return GetProxies(false); }
  virtual ProxyPtr choose(bool touch) = 0;

protected:
  bool disableUDP_ = false;
};

class Selector final : public ChoosingGroup {
public:
  static Result<std::shared_ptr<Selector>> New(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers);
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  void ForceSet(std::string name) override { selected_.store(std::make_shared<const std::string>(std::move(name))); }
  Task<Result<void>> Set(std::string name) override;
  ProxyPtr choose(bool touch) override;
  std::string Selected() const { return *selected_.load(); }

private:
  using ChoosingGroup::ChoosingGroup;
  AtomicSharedPtr<const std::string> selected_{std::make_shared<const std::string>("COMPATIBLE")};
  std::string testUrl_;
};

class Fallback final : public ChoosingGroup {
public:
  static Result<std::shared_ptr<Fallback>> New(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers);
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  void ForceSet(std::string name) override { selected_.store(std::make_shared<const std::string>(std::move(name))); }
  // Tests a dead member at once (up to 5 s) before returning.
  Task<Result<void>> Set(std::string name) override;
  ProxyPtr choose(bool touch) override;
  std::string Selected() const { return *selected_.load(); }

private:
  using ChoosingGroup::ChoosingGroup;
  std::string testUrl_;
  AtomicSharedPtr<const std::string> selected_{std::make_shared<const std::string>("")};
  std::string expectedStatus_;
};

class URLTest final : public ChoosingGroup {
public:
  static Result<std::shared_ptr<URLTest>> New(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers,
                                              std::optional<uint16_t> tolerance);
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  void ForceSet(std::string name) override;
  Task<Result<void>> Set(std::string name) override;
  ProxyPtr choose(bool touch) override;
  // The group delay test, always against the group's own URL.
  Task<Result<std::map<std::string, uint16_t>>> GroupURLTest(Context ctx, std::string url, Ranges expected);
  Task<void> urlTestHealthCheck();
  std::string Selected() const { return *selected_.load(); }

private:
  using ChoosingGroup::ChoosingGroup;
  ProxyPtr compute(bool touch);
  AtomicSharedPtr<const std::string> selected_{std::make_shared<const std::string>("")};
  std::string testUrl_;
  std::string expectedStatus_;
  uint16_t tolerance_ = 0;
  AtomicSharedPtr<constant::Proxy> fastNode_;
  common::singledo::Single<ProxyPtr> fastSingle_{std::chrono::seconds(10)};
};

class LoadBalance final : public GroupBase {
public:
  using Strategy = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const constant::Metadata*, bool touch)>;
  // "unsupported strategy: %s" for an unknown strategy.
  static Result<std::shared_ptr<LoadBalance>> New(const GroupCommonOption& opt,
                                                  std::vector<ProxyProviderPtr> providers, std::string strategy);
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override;
  std::string Now() override { return ""; }
  std::vector<ProxyPtr> Proxies() { return GetProxies(false); }

private:
  using GroupBase::GroupBase;
  bool disableUDP_ = false;
  bool keyed_ = false;  // the strategy hashes the site: dials wait for the Public Suffix List
  Strategy strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
};

// The hashed texts and the jump consistent hash of the load-balance strategies.
std::string getKey(const constant::Metadata* m);
std::string getKeyWithSrcAndDst(const constant::Metadata* m);
int32_t jumpHash(uint64_t key, int32_t buckets);
// The registrable domain of host under the Public Suffix List ("" when there is none).
std::string RegistrableDomain(std::string_view host);
// Where the Public Suffix List is read from (the Debian "publicsuffix" file by default). Reads
// the file at once (blocking): for start-up and tests.
void SetPublicSuffixListPath(std::string path);
// Forgets the list read so far and reads path instead, later, on the blocking pool; until then
// RegistrableDomain applies the implicit rule only.
void ResetPublicSuffixList(std::string path);
// Starts reading the list on the blocking pool unless it is read or being read.
void PreloadPublicSuffixList();
// Completes once the list has been read (at once when it is), starting the read when none is
// under way; a cancelled wait ends with errors::Canceled().
Task<Result<void>> WaitPublicSuffixList();

// Builds one group from its configuration map; see the group parser for the steps.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const YAML::Node& config,
                                                  const std::map<std::string, ProxyPtr>& proxyMap,
                                                  std::map<std::string, ProxyProviderPtr>& providersMap,
                                                  const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders);
// The group types ParseProxyGroup knows, in its table's order ("relay" among them: it is
// refused with its own error).
std::vector<std::string> GroupTypes();

}  // namespace lunvo::adapter::outboundgroup
