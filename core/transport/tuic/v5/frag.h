#pragma once
// Version 5 splits a UDP packet that does not fit one QUIC datagram into fragments, and the
// receiving association puts them back together.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/lru/lru.h"
#include "transport/quic/quic.h"
#include "transport/tuic/v5/protocol.h"

namespace lunvo::transport::tuic::v5 {

// The fragments of p whose data are at most fragSize bytes each, as encoded datagrams. Every
// datagram stays within fragSize + kPacketOverhead bytes: fragment 0 carries the address, so
// with an IPv6 address or a long domain it carries fewer data bytes than the later ones (which
// carry the one-byte None address). Fails when not even one data byte fits fragment 0, or when
// more than 255 fragments would be needed.
Result<std::vector<Writer>> Fragment(const PacketCmd& p, size_t fragSize);

// Sends the fragments of p as datagrams through send, in order; the first failure stops it.
using DatagramSender = std::function<Result<void>(std::span<const std::byte>)>;
Result<void> FragWrite(const DatagramSender& send, const PacketCmd& p, size_t fragSize);
// The same through a QUIC connection's datagrams.
Result<void> FragWriteNative(quic::Connection& conn, const PacketCmd& p, size_t fragSize);

// Reassembly for one receiving association. Incomplete packets live 10 s after their last
// fragment in the cache (renewed on every fragment); invalid and duplicate fragments are
// dropped. Safe for concurrent Feed calls.
class Defragger {
public:
  explicit Defragger(std::shared_ptr<const Clock> clock = {}) : clock_(std::move(clock)) {}
  // The whole packet, or nothing while fragments are missing.
  std::optional<PacketCmd> Feed(PacketCmd p);

private:
  struct Bag {
    std::mutex mu;
    std::vector<std::optional<PacketCmd>> frags;
    uint8_t count = 0;
  };
  using Cache = ::lunvo::common::lru::LruCache<uint16_t, std::shared_ptr<Bag>>;
  std::shared_ptr<const Clock> clock_;
  std::once_flag once_;
  std::unique_ptr<Cache> lru_;
};

}  // namespace lunvo::transport::tuic::v5
