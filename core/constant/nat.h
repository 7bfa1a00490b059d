#pragma once
// The UDP session contracts: the per-session sender of one NAT entry, and the NAT table that
// keeps the sessions by client key.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "common/xsync/latch.h"
#include "constant/conn.h"
#include "constant/metadata.h"
#include "constant/packet_adapter.h"
#include "constant/udp_packet.h"

namespace lunvo::constant {

// The sender of one UDP session. Send is called by the packet-handling tasks while the
// session's own relay runs.
class PacketSender {
public:
  virtual ~PacketSender() = default;
  // Remembers that the client's destination (original.String()) was sent to the dialled
  // destination IP, and that replies from that IP belong to the client's destination IP; for
  // each key the first mapping stays.
  virtual void AddMapping(const Metadata& original, const Metadata& dialed) = 0;
  // Stops the sender and its outbound socket.
  virtual void Close() = 0;
  // Runs the UDP sniffers on the session's first packet so the metadata can get a host name.
  // It may wait (a sniffer waits for its result up to a limit) without holding a thread, and
  // ends with errors::Canceled() when its awaiter is cancelled first. metadata must outlive
  // the wait.
  virtual Task<Result<void>> DoSniff(Metadata& metadata) = 0;
  // Starts relaying: queued packets go out through conn, replies come back through writeBack.
  virtual void Process(PacketConnPtr&& conn, WriteBackProxyPtr writeBack) = 0;
  // The client's destination IP recorded by AddMapping for a reply's source IP, else ip.
  virtual IpAddr RestoreReadFrom(const IpAddr& ip) const = 0;
  // Queues one client packet for the session.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// A per-session gate by name. The caller that made it (GetOrCreateLockForLocalConn gave
// existed == false) prepares what the name stands for and then calls Broadcast; every other
// caller awaits Wait. Broadcast opens the gate for good, so a Wait that starts after it
// returns at once: unlike a bare condition variable, no wake-up is lost to a late waiter, and
// no waiting caller holds a thread.
class LocalConnLock {
public:
  // Wakes every waiter, now and later. Safe from any thread; later calls do nothing.
  void Broadcast() { gate_.Open(); }
  bool Broadcasted() const { return gate_.IsOpen(); }
  // Completes once Broadcast has been called; errors::Canceled() when the awaiter is cancelled
  // first.
  Task<Result<void>> Wait() {
    co_await QuietCancellation();
    const bool opened = co_await gate_.AsyncWait();
    if (!opened) co_return std::unexpected(errors::Canceled());
    co_return Result<void>{};
  }

private:
  common::xsync::Latch gate_;
};

// UDP sessions by key, plus per-session local sockets and locks by name.
class NatTable {
public:
  virtual ~NatTable() = default;
  // The sender under key; when absent, maker is called once (even under races) and its sender
  // stored. The flag is true when the entry existed before: only the caller that gets false
  // starts the session. maker must be quick and must not use this table.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(std::string_view key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  // The same for a session of a client, whose key (ClientKey's kind; empty: the session counts
  // only toward the table's total) client gives when the session is made. A new session past
  // the client's or the table's bound evicts the least recently used one (the client's own, or
  // any): its sender is closed, and its entry goes once its session has ended.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(std::string_view key,
                                                       const std::function<std::string()>& client,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  // Removes the entry; its sender is not closed (the caller closes it).
  virtual void Delete(std::string_view key) = 0;

  virtual bool AddForLocalConn(std::string_view key, std::string_view name,
                               std::shared_ptr<NetPacketConn> conn) = 0;
  virtual std::shared_ptr<NetPacketConn> GetForLocalConn(std::string_view key, std::string_view name) = 0;
  virtual void DeleteForLocalConn(std::string_view key, std::string_view name) = 0;
  // Calls f for each local socket of the key's entry until f returns false; nothing for an
  // unknown key.
  virtual void RangeForLocalConn(
      std::string_view key,
      const std::function<bool(const std::string& name, const std::shared_ptr<NetPacketConn>& conn)>& f) = 0;
  virtual std::pair<std::shared_ptr<LocalConnLock>, bool> GetOrCreateLockForLocalConn(std::string_view key,
                                                                                        std::string_view name) = 0;
  virtual void DeleteLockForLocalConn(std::string_view key, std::string_view name) = 0;
};

}  // namespace lunvo::constant
