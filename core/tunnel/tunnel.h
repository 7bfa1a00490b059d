#pragma once
// The dispatcher: every proxied TCP connection and UDP packet of the engine passes here. It
// holds the configuration the control plane installs (rules, sub-rule sets, rule providers,
// proxies, proxy providers, sniffer), the admission status and the routing mode, picks the
// outbound for each connection and relays through it with counted traffic.
//
// Configuration is immutable once installed: each setter replaces a whole snapshot, and a
// connection reads one snapshot for its whole matching, so a match never sees half of an apply
// and holds no lock while it waits for a DNS answer or a process lookup.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/callback/callback.h"
#include "common/maphash/maphash.h"
#include "component/nat/nat.h"
#include "component/process/process.h"
#include "component/sniffer/dispatcher.h"
#include "constant/adapter.h"
#include "constant/packet_adapter.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"
#include "constant/tunnel.h"
#include "statistic/statistic.h"

namespace lunvo::tunnel {

enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };
enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };

// "global", "rule", "direct"; "Unknown" for other values.
std::string_view String(TunnelMode m);
std::string MarshalText(TunnelMode m);
// The three texts in any letter case; else "invalid mode".
Result<void> UnmarshalText(TunnelMode& m, std::string_view text);
// "suspend", "inner", "running"; "Unknown" for other values.
std::string_view String(TunnelStatus s);

using RuleList = std::vector<constant::RulePtr>;
using SubRules = std::map<std::string, RuleList>;
using RuleProviders = std::map<std::string, constant::provider::RuleProviderPtr>;
using Proxies = std::map<std::string, constant::ProxyPtr>;
using ProxyProviders = std::map<std::string, constant::provider::ProxyProviderPtr>;

// One installed configuration; never changed after it is stored.
struct Config {
  std::shared_ptr<const RuleList> rules = std::make_shared<RuleList>();
  std::shared_ptr<const SubRules> subRules = std::make_shared<SubRules>();
  std::shared_ptr<const RuleProviders> ruleProviders = std::make_shared<RuleProviders>();
  std::shared_ptr<const Proxies> proxies = std::make_shared<Proxies>();
  std::shared_ptr<const ProxyProviders> providers = std::make_shared<ProxyProviders>();
  std::shared_ptr<component::sniffer::Dispatcher> sniffer;
  bool sniffing = false;
};
using ConfigPtr = std::shared_ptr<const Config>;

// ---- process-wide state ----
ConfigPtr CurrentConfig();
void UpdateRules(RuleList rules, SubRules subRules, RuleProviders ruleProviders);
// Changes after every UpdateRules, so readers of the rule-provider map on hot paths can keep
// a copy and reload it only when the number moves.
uint64_t RuleProvidersVersion();
void UpdateProxies(Proxies proxies, ProxyProviders providers);
void UpdateSniffer(std::shared_ptr<component::sniffer::Dispatcher> dispatcher);
void SetSniffing(bool on);
bool IsSniffing();

TunnelStatus Status();
void SetStatus(TunnelStatus s);
TunnelMode Mode();
void SetMode(TunnelMode m);
component::process::FindProcessMode FindProcessMode();
void SetFindProcessMode(component::process::FindProcessMode m);

std::shared_ptr<const Proxies> ProxiesTable();
std::shared_ptr<const RuleList> Rules();
// A fresh map: the proxy table, then every provider's proxies under their own names.
Proxies AllProxies();

// The traffic manager trackers of this dispatcher report to (the process's by default).
statistic::Manager& TrafficManager();
void SetTrafficManagerForTest(statistic::Manager* m);

// ---- matching ----

// The rules that apply: the sub-rule set named by SpecialRules when it exists, else the rules.
std::shared_ptr<const RuleList> getRules(const Config& cfg, const constant::Metadata& metadata);

// A match result: the proxy and the rule (absent when no rule matched).
struct MatchResult {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};

// Rule-mode matching with on-demand lookups. A rule's ResolveIP or FindProcess call is noted
// and the walk stops there; the caller's lookup runs (asynchronously) and the walk resumes at
// that same rule, which then sees the filled metadata, exactly as if the lookup had run inside
// the call. Lookups each run at most once.
struct MatchLookups {
  std::function<Task<void>()> ResolveIP;    // absent: rules get no ResolveIP
  std::function<Task<void>()> FindProcess;  // absent: rules get no FindProcess
};
Task<MatchResult> match(const Config& cfg, constant::Metadata& metadata, const MatchLookups& lookups);

// ---- the roads ----

// The dispatcher value; all state is process-wide.
class Tunnel final : public constant::Tunnel, public constant::provider::Tunnel {
public:
  // Runs the TCP road on a new task of the connection's executor; the connection is always
  // closed when the road ends.
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) override;
  // Never blocks: queues the datagram, or drops it when its queue is full.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTable& NatTable() override;
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  common::callback::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;
};
std::shared_ptr<Tunnel> DefaultTunnel();

// The TCP road, awaited by the caller (HandleTCPConn spawns it).
Task<void> HandleTCPConnAsync(NetConnPtr conn, constant::MetadataPtr metadata);

// Shared by the roads and the DNS dialer.
void fixMetadata(constant::Metadata& metadata);
bool needLookupIP(const constant::Metadata& metadata);
Result<void> preHandleMetadata(constant::Metadata& metadata);
// The chosen proxy and rule (may be absent) for the metadata, with host resolution and process
// lookup only as the modes and rules ask.
Task<Result<MatchResult>> resolveMetadata(constant::MetadataPtr metadata);
bool shouldStopRetry(const Error& err);
void logMetadata(const constant::Metadata& metadata, const constant::Rule* rule, const constant::Connection& conn);
void logMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule,
                    const constant::ProxyAdapter& proxy, const Error& err);

// Up to 10 attempts inside ctx, with growing random waits (10 ms up to 1 s) between them; a
// stop error ends the attempts at once. Gives the first success or the last failure.
template <typename T>
Task<Result<T>> retry(Context ctx, std::function<Task<Result<T>>(Context)> attempt,
                      std::function<void(const Error&)> onError);

// UDP plumbing, exposed for tests.
inline constexpr size_t kUDPQueueSize = 64;
inline constexpr size_t kSenderQueueSize = 128;
inline constexpr auto kUDPTimeout = std::chrono::seconds(60);
// max(4, processors).
size_t UDPQueueCount();

// Keyed worker queues: the datagrams of one client address always go to the same queue, so a
// flow keeps its order while flows spread over the workers. Each queue holds `depth` datagrams
// and has one worker task on ex that hands them to handler one by one.
class UDPWorkerQueues {
public:
  using Handler = std::function<void(constant::PacketAdapterPtr)>;
  UDPWorkerQueues(asio::any_io_executor ex, size_t count, size_t depth, Handler handler);
  ~UDPWorkerQueues();  // closes the queues; their workers end
  UDPWorkerQueues(const UDPWorkerQueues&) = delete;
  UDPWorkerQueues& operator=(const UDPWorkerQueues&) = delete;
  // Never blocks: queues the datagram, or gives its buffer back (Drop) and returns false when its
  // queue is full.
  bool Push(constant::PacketAdapterPtr packet);
  size_t QueueOf(std::string_view key) const;
  size_t Count() const { return queues_.size(); }

private:
  std::vector<std::shared_ptr<Channel<constant::PacketAdapterPtr>>> queues_;
  common::maphash::Seed seed_;
};

// What a worker does with one datagram: admission, metadata completion, and the NAT entry (made
// with its dial on first use) that sends it.
void handleUDPConn(constant::PacketAdapterPtr packet);
// The UDP idle limit; tests shorten it.
void SetUDPTimeoutForTest(std::chrono::steady_clock::duration d);
// The 5 s limit of one connection's dial; tests shorten it.
void SetDialTimeoutForTest(std::chrono::steady_clock::duration d);

}  // namespace lunvo::tunnel

#include "tunnel/retry.h"
