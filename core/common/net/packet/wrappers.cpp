#include <utility>

#include "common/net/packet/packet.h"

#include "common/base/async_lock.h"

namespace lunvo::common::net::packet {

namespace {

// Every operation holds its own reference to ref until the inner call has returned, so ref
// outlives calls still running when the wrapper itself goes away.
class RefPacketConn : public ForwardingPacketConn, public EnhancePacketConn {
public:
  RefPacketConn(NetPacketConnPtr&& pc, std::shared_ptr<const void> ref)
      : ForwardingPacketConn(std::move(pc)), ref_(std::move(ref)) {}

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto keep = ref_;
    co_return co_await inner_->ReadFrom(b);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    auto keep = ref_;
    co_return co_await inner_->WriteTo(b, to);
  }
  Task<Result<PacketRead>> WaitReadFrom() override {
    auto keep = ref_;
    co_return co_await inner_->WaitReadFrom();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

protected:
  std::shared_ptr<const void> ref_;
};

class RefBufPacketConn final : public RefPacketConn, public BufPacketConn {
public:
  using RefPacketConn::RefPacketConn;
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override {
    auto keep = ref_;
    co_return co_await inner_->ReadPacket(b);
  }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    auto keep = ref_;
    buf::Buffer owned = std::move(b);
    co_return co_await inner_->WritePacket(std::move(owned), to);
  }
};

// Writes are serialised by a one-slot channel used as a lock: a std::mutex cannot be held
// across co_await. Reads take no lock.
class ThreadSafePacketConn : public ForwardingPacketConn, public EnhancePacketConn {
public:
  explicit ThreadSafePacketConn(NetPacketConnPtr&& pc)
      : ForwardingPacketConn(std::move(pc)), access_(inner_->GetExecutor()) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    auto guard = co_await access_.Scoped();
    if (!guard) co_return std::unexpected(errors::Canceled());
    co_return co_await inner_->WriteTo(b, to);
  }
  Task<Result<PacketRead>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  bool ReaderReplaceable() const override { return true; }
  // No WriterReplaceable: bypassing the lock would let two writes run at once.

protected:
  AsyncMutex access_;  // its guard releases it on every way out, also when the writer is cancelled
};

class ThreadSafeBufPacketConn final : public ThreadSafePacketConn, public BufPacketConn {
public:
  using ThreadSafePacketConn::ThreadSafePacketConn;
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return inner_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    buf::Buffer owned = std::move(b);
    auto guard = co_await access_.Scoped();
    if (!guard) co_return std::unexpected(errors::Canceled());
    co_return co_await inner_->WritePacket(std::move(owned), to);
  }
};

}  // namespace

NetPacketConnPtr NewRefPacketConn(NetPacketConnPtr&& pc, std::shared_ptr<const void> ref) {
  bool isBuf = pc && IsBufPacketConn(*pc);
  auto enhanced = NewEnhancePacketConn(std::move(pc));
  if (isBuf) return std::make_unique<RefBufPacketConn>(std::move(enhanced), std::move(ref));
  return std::make_unique<RefPacketConn>(std::move(enhanced), std::move(ref));
}

NetPacketConnPtr NewThreadSafePacketConn(NetPacketConnPtr&& pc) {
  bool isBuf = pc && IsBufPacketConn(*pc);
  auto enhanced = NewEnhancePacketConn(std::move(pc));
  if (isBuf) return std::make_unique<ThreadSafeBufPacketConn>(std::move(enhanced));
  return std::make_unique<ThreadSafePacketConn>(std::move(enhanced));
}

}  // namespace lunvo::common::net::packet
