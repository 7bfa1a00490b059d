#pragma once
// The UDP NAT table: one entry per session key holding the session's packet sender, plus the
// entry's local sockets and locks by name; and the write-back proxy, whose target is replaced
// by the write-back of every packet the session processes, so replies take the path of the
// client's latest packet.
//
// Every session holds an outbound socket, and a client can open a session per source port: the
// table bounds the sessions of each client and its total, and a new session past either bound
// evicts the least recently used one (the client's own, or the table's).

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/xsync/map.h"
#include "constant/nat.h"
#include "constant/udp_packet.h"

namespace lunvo::component::nat {

// Sessions one client may hold at once.
inline constexpr size_t kSessionsPerClient = 256;
// Sessions the table holds at most...
inline constexpr size_t kMaxSessions = 4096;
// ...and never more than this share of the descriptor soft limit (one in four), which leaves
// the rest to streams (two descriptors each), listeners and files.
inline constexpr size_t kDescriptorShare = 4;

struct SessionLimits {
  size_t perClient = kSessionsPerClient;
  size_t total = kMaxSessions;
};
// The limits for the process's descriptor soft limit as it is now: a total of
// min(kMaxSessions, soft limit / kDescriptorShare), per client min(kSessionsPerClient, total);
// never below 1.
SessionLimits DefaultSessionLimits();
SessionLimits SessionLimitsFor(uint64_t softDescriptorLimit);

// Whose sessions a datagram's session counts among: the authenticated user of the listener that
// received it ("user <listener> <name>") where the server knows one, else the source address
// (an IPv6 source by its /64, which one host may fill with addresses of its own). Empty for the
// TUN inbound, where every program of this machine shares the interface's source address, and
// for the engine's own datagrams: those sessions count only toward the total.
std::string ClientKey(const constant::Metadata& m);

class Table final : public constant::NatTable {
public:
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) override;
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<std::string()>& client,
      const std::function<constant::PacketSenderPtr()>& maker) override;
  void Delete(std::string_view key) override;

  // Replaces the limits, which are otherwise DefaultSessionLimits() at the first new session
  // (after the process has raised its descriptor limit). Applies from the next new session.
  void SetLimits(SessionLimits limits);
  SessionLimits Limits();
  // Sessions counted now, in all and of one client (evicted ones no longer count).
  size_t Sessions() const;
  size_t SessionsOf(std::string_view client) const;
  bool Has(std::string_view key) const;

  // The per-name operations act on the key's entry; with no entry they store nothing and find
  // nothing. AddForLocalConn gives whether the socket was stored (false: no entry, or the name
  // is taken).
  bool AddForLocalConn(std::string_view key, std::string_view name,
                       std::shared_ptr<NetPacketConn> conn) override;
  std::shared_ptr<NetPacketConn> GetForLocalConn(std::string_view key, std::string_view name) override;
  void DeleteForLocalConn(std::string_view key, std::string_view name) override;
  void RangeForLocalConn(
      std::string_view key,
      const std::function<bool(const std::string& name, const std::shared_ptr<NetPacketConn>& conn)>& f) override;
  // The lock under name, made on first use; the flag is true when it existed. No entry: none.
  std::pair<std::shared_ptr<constant::LocalConnLock>, bool> GetOrCreateLockForLocalConn(
      std::string_view key, std::string_view name) override;
  void DeleteLockForLocalConn(std::string_view key, std::string_view name) override;

private:
  // A session's place in the recency lists. Both lists stay ordered by listedAt; a datagram only
  // stamps lastUsed (no lock), and a slot whose stamp moved on since it was placed is placed
  // again when it reaches the front: the front whose stamp did not move is the least recently
  // used.
  struct Slot {
    std::string client;
    constant::PacketSenderPtr sender;  // held while listed; closed when evicted
    std::atomic<int64_t> lastUsed{0};
    int64_t listedAt = 0;
    bool listed = false;
    std::list<std::shared_ptr<Slot>>::iterator inAll, inClient;
  };
  using SlotList = std::list<std::shared_ptr<Slot>>;
  struct Entry {
    explicit Entry(constant::PacketSenderPtr s) : PacketSender(std::move(s)) {}
    constant::PacketSenderPtr PacketSender;
    std::shared_ptr<Slot> slot;
    common::xsync::Map<std::string, std::shared_ptr<NetPacketConn>> LocalUDPConnMap;
    common::xsync::Map<std::string, std::shared_ptr<constant::LocalConnLock>> LocalLockMap;
  };
  std::shared_ptr<Entry> entry(std::string_view key) const;
  // Under mu_.
  void place(const std::shared_ptr<Slot>& s, int64_t at);
  std::shared_ptr<Slot> leastRecent(SlotList& l);
  void unlist(Slot& s);

  common::xsync::Map<std::string, std::shared_ptr<Entry>> m_;
  mutable std::mutex mu_;  // the recency lists and the limits; never held while calling out
  SlotList all_;
  std::unordered_map<std::string, SlotList> clients_;
  SessionLimits limits_;
  bool limitsSet_ = false;
};

// A write-back proxy aimed at target.
constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr target);

}  // namespace lunvo::component::nat
