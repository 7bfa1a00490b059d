#pragma once
// The UDP NAT table: one entry per session key holding the session's packet sender, plus the
// entry's local sockets and locks by name; and the write-back proxy, whose target is replaced
// by the write-back of every packet the session processes, so replies take the path of the
// client's latest packet.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/xsync/map.h"
#include "constant/nat.h"
#include "constant/udp_packet.h"

namespace lunvo::component::nat {

class Table final : public constant::NatTable {
public:
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) override;
  void Delete(std::string_view key) override;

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
  struct Entry {
    explicit Entry(constant::PacketSenderPtr s) : PacketSender(std::move(s)) {}
    constant::PacketSenderPtr PacketSender;
    common::xsync::Map<std::string, std::shared_ptr<NetPacketConn>> LocalUDPConnMap;
    common::xsync::Map<std::string, std::shared_ptr<constant::LocalConnLock>> LocalLockMap;
  };
  std::shared_ptr<Entry> entry(std::string_view key) const;

  common::xsync::Map<std::string, std::shared_ptr<Entry>> m_;
};

// A write-back proxy aimed at target.
constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr target);

}  // namespace lunvo::component::nat
