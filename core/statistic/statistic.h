#pragma once
// Traffic statistics: the one Manager of the process counts every relayed byte (all traffic and
// proxied traffic, per second and in total) and lists the live connections; trackers wrap the
// outbound connections and sockets, count what passes and register themselves while they live.
//
// Every byte a read or write moved counts, also when the operation then failed (the count its
// error carries: errors::MovedBefore). Whether bytes are proxied (the first chain name is not
// "DIRECT") is judged on the connection's chain at each count.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/base/clock.h"
#include "common/net/count.h"
#include "common/net/forwarding_conn.h"
#include "common/utils/uuid.h"
#include "common/xsync/map.h"
#include "constant/conn.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace lunvo::statistic {

// The per-connection record shared by the tracker, the live list and snapshots.
struct TrackerInfo {
  common::utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  WallTime Start;
  std::optional<constant::Chain> Chain;
  std::optional<constant::Chain> ProviderChain;
  std::string Rule;
  std::string RulePayload;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;
// {"id","metadata","upload","download","start","chains","providerChains","rule","rulePayload"}
void to_json(nlohmann::ordered_json& j, const TrackerInfo& info);

// A live tracked connection as the manager lists it. Safe from any thread; after the
// connection is gone, Close does nothing and the chains are those recorded at the start.
class Tracker {
public:
  virtual ~Tracker() = default;
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual Result<void> Close() = 0;
  virtual constant::Chain Chains() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;
// The JSON of a tracker is exactly its TrackerInfo's.
nlohmann::ordered_json TrackerJSON(const Tracker& t);

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;
  uint64_t Memory = 0;
};
// {"downloadTotal","uploadTotal","connections" (null when empty),"memory"}
void to_json(nlohmann::ordered_json& j, const Snapshot& s);

struct MemoryInfoStat {
  uint64_t RSS = 0;
  uint64_t VMS = 0;
};
// Resident and virtual size of a process from /proc/PID/statm, in bytes.
Result<MemoryInfoStat> GetMemoryInfo(int pid);

class Manager {
public:
  Manager();

  // Runs the join hook, then lists the tracker under its id.
  void Join(const TrackerPtr& t);
  void Leave(const std::string& id);
  TrackerPtr Get(const std::string& id) const;
  void Range(const std::function<bool(const TrackerPtr&)>& f) const;
  Snapshot GetSnapshot() const;
  // Reads the process memory now; the last good value when the read fails.
  uint64_t Memory();
  void ResetStatistic();
  // proxied: the first chain name is not "DIRECT".
  void PushUploaded(int64_t n, bool proxied);
  void PushDownloaded(int64_t n, bool proxied);
  std::pair<int64_t, int64_t> Now() const { return {uploadBlip_.load(), downloadBlip_.load()}; }
  std::pair<int64_t, int64_t> Total() const { return {uploadTotal_.load(), downloadTotal_.load()}; }
  std::pair<int64_t, int64_t> NowTraffic(bool onlyProxy) const;
  std::pair<int64_t, int64_t> TotalTraffic(bool onlyProxy) const;
  // One tick of the per-second roll: the temp counters become the blips.
  void Roll();
  // Starts the one-second roll on the default runtime (once).
  void StartRoll();

private:
  common::xsync::Map<std::string, TrackerPtr> connections_;
  std::atomic<int64_t> uploadTemp_{0}, downloadTemp_{0}, uploadBlip_{0}, downloadBlip_{0}, uploadTotal_{0},
      downloadTotal_{0};
  std::atomic<int64_t> proxyUploadTemp_{0}, proxyDownloadTemp_{0}, proxyUploadBlip_{0}, proxyDownloadBlip_{0},
      proxyUploadTotal_{0}, proxyDownloadTotal_{0};
  int pid_;
  std::atomic<uint64_t> memory_{0};
  std::once_flag rollOnce_;
};

// The process's manager; its roll runs from the first call on.
Manager& DefaultManager();
// The manager connections are counted in: DefaultManager(), or the one a test put in its place
// (SetActiveManager; nullptr goes back to DefaultManager()). Proxy dialers below the
// dispatcher count here too, so the slot lives with the manager, not with the dispatcher.
Manager& ActiveManager();
void SetActiveManager(Manager* m);

// Installed once at start by the control plane, before any connection is tracked.
using JoinHookFunc = std::function<void(const TrackerPtr&)>;
void SetJoinHook(JoinHookFunc hook);

// True when a connection with this chain counts as proxied.
bool IsProxiedChain(const constant::Chain& chain);

namespace detail {
// What a tracker shares with its live-list entry.
struct Shared;
}  // namespace detail

// A tracked stream: counts reads as download and writes as upload. A relay may bypass it and
// still count every byte (count functions).
class TCPTracker final : public common::net::BasicForwardingConn<constant::Conn>,
                         public common::net::CountingReader,
                         public common::net::CountingWriter {
public:
  TCPTracker(constant::ConnPtr&& conn, Manager& manager, constant::MetadataPtr metadata,
             const constant::Rule* rule, int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);
  ~TCPTracker() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override;
  Result<void> Close() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  std::vector<common::net::CountFunc> ReadCounters() override;
  std::vector<common::net::CountFunc> WriteCounters() override;

  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override { return inner_->Chains(); }
  bool ChainStartsWith(std::string_view name) const override { return inner_->ChainStartsWith(name); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  std::string ID() const;
  TrackerInfoPtr Info() const;

private:
  std::shared_ptr<detail::Shared> s_;
};

// A tracked datagram socket: counts received datagrams as download and sent ones as upload.
class UDPTracker final : public common::net::BasicForwardingPacketConn<constant::PacketConn> {
public:
  UDPTracker(constant::PacketConnPtr&& conn, Manager& manager, constant::MetadataPtr metadata,
             const constant::Rule* rule, int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);
  ~UDPTracker() override;

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<PacketRead>> WaitReadFrom() override;
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override;
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override;
  Result<void> Close() override;

  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override { return inner_->Chains(); }
  bool ChainStartsWith(std::string_view name) const override { return inner_->ChainStartsWith(name); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr m) override { return inner_->ResolveUDP(ctx, m); }

  std::string ID() const;
  TrackerInfoPtr Info() const;

private:
  std::shared_ptr<detail::Shared> s_;
};

std::unique_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr&& conn, Manager& manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager);
std::unique_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr&& conn, Manager& manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

}  // namespace lunvo::statistic
