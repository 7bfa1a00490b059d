#pragma once
// The QUIC sniffer: learns the server name of a QUIC flow by watching the client's Initial
// packets as the NAT entry sends them. It works only as a wrapper of the entry's packet sender;
// every packet is forwarded unchanged whatever the sniffer makes of it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/xsync/latch.h"
#include "component/sniffer/base.h"
#include "component/sniffer/quic_initial.h"
#include "constant/nat.h"

namespace lunvo::component::sniffer {

class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
public:
  explicit QuicSniffer(Ports ports) : BaseSniffer(PortsOrDefault(std::move(ports), 443), NetWork::UDP) {}
  std::string Protocol() const override { return "quic"; }
  Result<std::string> SniffData(std::span<const std::byte>) const override {
    return Fail(ErrUnsupportedSniffer());
  }
  NetWork SupportNetwork() const override { return NetWork::UDP; }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) override;
};

// The wrapper of one NAT entry's sender. Sniffing ends at the first of: a complete ClientHello
// (its server name is kept), a packet that fails inspection, the wait limit of DoSniff, Close.
class QuicPacketSender final : public constant::PacketSender {
public:
  QuicPacketSender(constant::PacketSenderPtr inner, constant::sniffer::ReplaceDomain replace,
                   std::chrono::steady_clock::duration wait = std::chrono::seconds(3))
      : inner_(std::move(inner)), replace_(std::move(replace)), wait_(wait) {}

  void Send(constant::PacketAdapterPtr packet) override;
  // Waits for the result (at most the wait limit) without holding a thread, hands a found
  // name to the replace function, then returns the wrapped sender's DoSniff. A cancelled
  // awaiter ends the wait at once: sniffing ends and the result is errors::Canceled().
  Task<Result<void>> DoSniff(constant::Metadata& metadata) override;
  void Close() override;
  void AddMapping(const constant::Metadata& o, const constant::Metadata& d) override {
    inner_->AddMapping(o, d);
  }
  void Process(constant::PacketConnPtr&& conn, constant::WriteBackProxyPtr wb) override {
    inner_->Process(std::move(conn), std::move(wb));
  }
  IpAddr RestoreReadFrom(const IpAddr& ip) const override { return inner_->RestoreReadFrom(ip); }

  // For tests: the name found, and whether sniffing has ended.
  std::optional<std::string> Result_() const;
  bool Closed() const;

private:
  // Inspects one datagram; called with mu_ held.
  void inspectLocked(std::span<const uint8_t> datagram);
  // Ends sniffing; the caller opens ended_ once mu_ is released (waking a waiter never runs
  // under the lock).
  void endLocked();

  constant::PacketSenderPtr inner_;
  constant::sniffer::ReplaceDomain replace_;
  std::chrono::steady_clock::duration wait_;
  mutable std::mutex mu_;
  common::xsync::Latch ended_;  // opened once closed_ is set
  quic::CryptoStream stream_;
  std::optional<std::string> result_;
  bool closed_ = false;
};

}  // namespace lunvo::component::sniffer
