/*
 * Gives datagram connections a read deadline that holds even when the inner connection ignores it.
 * Each read first goes through await, which hands back a kept result of the same kind, tells the
 * caller to read the inner connection directly, or starts a background read and waits for it or
 * the deadline. The slot in the shared state passes between readers and the background read, so
 * one background read runs at a time and a late datagram stays for the next call. Writes go
 * straight to the inner connection. The factory at the end picks the wrapper class that offers the
 * same optional interfaces as the inner connection.
 */
#include "common/net/deadline/packet_conn.h"

#include <cstring>

#include "common/net/deadline/read_state.h"

namespace lunvo::common::net::deadline {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using packet::PacketReadWaiter;

// The read call a result was made for. A result goes only to a read of the same kind: one from
// ReadPacket stays in the slot when ReadFrom looks, for instance.
enum class Kind { ReadFrom, WaitReadFrom, ReadPacket, WaitReadPacket };

struct PacketResult {
  Kind kind;
  buf::Buffer data;  // owned by the result until a read of its kind takes it
  Addr addr;
  // A failed background read is kept like a datagram and reported once, to the next read of its
  // kind.
  Error err;
};
using Item = ResultSlot<PacketResult>::Item;

using State = ReadState<NetPacketConn, PacketResult>;
using StatePtr = std::shared_ptr<State>;

// What a read does next: read the inner connection directly (marking in_read when asked), or
// deliver a pending result of its own kind.
struct Outcome {
  // Null means nothing was waiting and the caller must read the inner connection itself.
  Item pending;
  bool mark_in_read = false;
};

// g++ 12 with sanitizers pairs Asio's frame allocator with the wrong delete in this ramp and
// warns; the frame's new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> backgroundRead(StatePtr s, Kind kind, size_t size, std::shared_ptr<PacketReadWaiter> waiter) {
  // The read fills a buffer of its own, because the caller's span may be gone once the caller has
  // timed out. Its size comes from the call that starts the read, not from the one that later
  // collects the result.
  auto res = std::make_shared<PacketResult>();
  res->kind = kind;
  switch (kind) {
    case Kind::ReadFrom: {
      res->data = buf::Buffer::Managed(pool::Get(int64_t(size)));
      auto r = co_await s->inner->ReadFrom(res->data.FreeBytes());
      if (r) {
        // The bytes were written straight into the free space, so the length has to be moved past
        // them before Len() and Bytes() cover them.
        res->data.Extend(r->first);
        res->addr = std::move(r->second);
      } else {
        res->err = r.error();
      }
      break;
    }
    case Kind::ReadPacket: {
      res->data = buf::NewSize(size);
      auto r = co_await s->inner->ReadPacket(res->data);
      if (r) {
        res->addr = std::move(*r);
      } else {
        res->err = r.error();
      }
      break;
    }
    case Kind::WaitReadFrom:
    case Kind::WaitReadPacket: {
      // Two separate awaits: g++ 12 mishandles co_await inside a conditional expression.
      Result<PacketRead> r = std::unexpected(Error());
      if (kind == Kind::WaitReadFrom) {
        r = co_await s->inner->WaitReadFrom();
      } else {
        // The waiter is set only for this kind; the other reads pass null.
        r = co_await waiter->WaitReadPacket();
      }
      if (r) {
        res->data = std::move(r->data);
        res->addr = std::move(r->from);
      } else {
        res->err = r.error();
      }
      break;
    }
  }
  // This gives the slot back and wakes a waiting read. Until then the slot stays taken, so later
  // reads wait here rather than start a second read. A failure arrives the same way, with err set.
  s->slot.Put(std::move(res));
}
#pragma GCC diagnostic pop

// Example: with a deadline in 50 ms and a datagram after 80 ms, the first call returns
// DeadlineExceeded at 50 ms while its background read goes on. At 80 ms the result enters the
// slot, and a later read of that kind, with the deadline cleared, gets it without touching the
// inner connection.
Task<Result<Outcome>> await(StatePtr s, Kind kind, size_t size, std::shared_ptr<PacketReadWaiter> waiter) {
  for (;;) {
    auto ev = s->pipe.Wait();
    auto got = co_await s->slot.TakeOrSignal(*ev);
    if (!got) co_return std::unexpected(errors::DeadlineExceeded());
    Item item = std::move(*got);
    if (item && item->kind != kind) {
      // Another kind's result waits for a read of that kind; look again shortly, or end with
      // the deadline.
      s->slot.Put(std::move(item));
      // TakeOrSignal may return the item even when the deadline has passed, so without this check
      // another kind's result could hide the deadline round after round.
      if (ev->IsSet()) co_return std::unexpected(errors::DeadlineExceeded());
      // The pause keeps the loop from spinning while the other kind's result stays put; a deadline
      // cuts it short.
      co_await OnStrand(Sleep(1ms) || ev->Wait());
      continue;
    }
    // The slot is emptied before the item is handed out, so a result is delivered once. A direct
    // read does not hold the slot while it runs.
    s->slot.Put(nullptr);
    if (item) co_return Outcome{std::move(item), false};
    if (s->disable_pipe.load()) co_return Outcome{};
    if (s->deadline.Load() == kNoDeadline) co_return Outcome{nullptr, true};
    // Another reader may have used the slot since it was emptied above. A result found now goes
    // back, and the next round checks its kind; null means this call holds the slot.
    if (Item again = co_await s->slot.Take()) {
      s->slot.Put(std::move(again));
      continue;
    }
    // The slot is not put back here: the background read now owns it and returns it with its
    // result, which the next round waits for.
    asio::co_spawn(s->inner->GetExecutor(), backgroundRead(s, kind, size, waiter), logOnError);
  }
}

// Runs op directly on the inner connection, keeping in_read set around it when asked.
template <typename T, typename Op>
Task<Result<T>> direct(State& s, bool mark, Op op) {
  // The op lambdas capture the caller's locals by reference. That works because the caller stays
  // suspended in co_await until this task ends.
  if (mark) s.in_read.store(true);
  auto r = co_await op();
  if (mark) s.in_read.store(false);
  co_return r;
}

// Holds the logic for all the wrapper classes below. The protected lower-case methods become
// public only in the classes whose interfaces include them.
class PacketConnBase : public NetPacketConn {
public:
  explicit PacketConnBase(NetPacketConnPtr&& inner) : s_(std::make_shared<State>(std::move(inner))) {}
  // A background read may still share the state; closing the inner connection is what ends it.
  ~PacketConnBase() override { (void)s_->inner->Close(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    using R = std::pair<size_t, Addr>;
    // The local copy keeps the state alive across the suspensions below, independent of this
    // object.
    auto s = s_;
    auto o = co_await await(s, Kind::ReadFrom, b.size(), nullptr);
    if (!o) co_return std::unexpected(o.error());
    if (!o->pending) co_return co_await direct<R>(*s, o->mark_in_read, [&] { return s->inner->ReadFrom(b); });
    auto& p = *o->pending;
    if (p.err) co_return std::unexpected(p.err);
    // The rest of a datagram that does not fit is dropped, as a socket would.
    size_t n = std::min(b.size(), p.data.Len());
    // A 10-byte datagram read into 4 bytes gives n = 4 and the other 6 are gone, unlike the stream
    // wrapper, which keeps the rest for the next read.
    if (n) std::memcpy(b.data(), p.data.Bytes().data(), n);
    co_return R{n, std::move(p.addr)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    return s_->inner->WriteTo(b, to);
  }
  Result<void> Close() override { return s_->inner->Close(); }
  Addr LocalAddr() const override { return s_->inner->LocalAddr(); }
  // Goes only to the inner connection; the read deadline that await looks at is left unchanged.
  Result<void> SetDeadline(Deadline t) override { return s_->inner->SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return s_->inner->SetWriteDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return s_->SetReadDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return s_->inner->GetExecutor(); }
  NetPacketConn* Upstream() const override { return s_->inner.get(); }
  bool ReaderReplaceable() const override { return s_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return false; }

protected:
  Task<Result<PacketRead>> waitReadFrom() {
    auto s = s_;
    // The size is unused for this kind, since the inner connection supplies the buffer.
    auto o = co_await await(s, Kind::WaitReadFrom, 0, nullptr);
    if (!o) co_return std::unexpected(o.error());
    if (!o->pending) co_return co_await direct<PacketRead>(*s, o->mark_in_read, [&] { return s->inner->WaitReadFrom(); });
    auto& p = *o->pending;
    if (p.err) co_return std::unexpected(p.err);
    co_return PacketRead{std::move(p.data), std::move(p.addr)};
  }
  Task<Result<Addr>> readPacket(buf::Buffer& b) {
    auto s = s_;
    // The free space of b sizes the background buffer. A later call that collects the result may
    // pass a b with less room.
    auto o = co_await await(s, Kind::ReadPacket, b.FreeLen(), nullptr);
    if (!o) co_return std::unexpected(o.error());
    if (!o->pending) co_return co_await direct<Addr>(*s, o->mark_in_read, [&] { return s->inner->ReadPacket(b); });
    auto& p = *o->pending;
    if (p.err) co_return std::unexpected(p.err);
    b.Write(p.data.Bytes());  // bytes that do not fit are lost
    p.data.Release();
    co_return std::move(p.addr);
  }
  Task<Result<void>> writePacket(buf::Buffer&& b, const Addr& to) { return s_->inner->WritePacket(std::move(b), to); }
  std::unique_ptr<PacketReadWaiter> createReadWaiter();

  StatePtr s_;
};

// A read-waiter whose waits honour the wrapper's read deadline.
class DeadlineReadWaiter final : public PacketReadWaiter {
public:
  DeadlineReadWaiter(StatePtr s, std::unique_ptr<PacketReadWaiter> inner)
      : s_(std::move(s)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const packet::ReadWaitOptions& o) override { return inner_->InitializeReadWaiter(o); }
  Task<Result<PacketRead>> WaitReadPacket() override {
    auto s = s_;
    // A share of the inner waiter goes to the background wait, which can outlast both this call
    // and this object.
    auto w = inner_;
    auto o = co_await await(s, Kind::WaitReadPacket, 0, w);
    if (!o) co_return std::unexpected(o.error());
    if (!o->pending) co_return co_await direct<PacketRead>(*s, o->mark_in_read, [&] { return w->WaitReadPacket(); });
    auto& p = *o->pending;
    if (p.err) co_return std::unexpected(p.err);
    co_return PacketRead{std::move(p.data), std::move(p.addr)};
  }

private:
  StatePtr s_;
  std::shared_ptr<PacketReadWaiter> inner_;  // shared with a background wait
};

std::unique_ptr<PacketReadWaiter> PacketConnBase::createReadWaiter() {
  auto inner = packet::CreatePacketReadWaiter(*s_->inner);
  if (!inner) return nullptr;
  // The waiter shares the connection's state, so a deadline set on the connection also bounds its
  // waits, and both compete for the same slot.
  return std::make_unique<DeadlineReadWaiter>(s_, std::move(inner));
}

class PlainShape final : public PacketConnBase {
public:
  using PacketConnBase::PacketConnBase;
};

class EnhanceShape final : public PacketConnBase, public packet::EnhancePacketConn {
public:
  using PacketConnBase::PacketConnBase;
  Task<Result<PacketRead>> WaitReadFrom() override { return waitReadFrom(); }
};

class BufShape final : public PacketConnBase, public packet::BufPacketConn, public packet::PacketReadWaitCreator {
public:
  using PacketConnBase::PacketConnBase;
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return readPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override { return writePacket(std::move(b), to); }
  std::unique_ptr<PacketReadWaiter> CreateReadWaiter() override { return createReadWaiter(); }
};

class EnhanceBufShape final : public PacketConnBase,
                              public packet::EnhancePacketConn,
                              public packet::BufPacketConn,
                              public packet::PacketReadWaitCreator {
public:
  using PacketConnBase::PacketConnBase;
  Task<Result<PacketRead>> WaitReadFrom() override { return waitReadFrom(); }
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return readPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override { return writePacket(std::move(b), to); }
  std::unique_ptr<PacketReadWaiter> CreateReadWaiter() override { return createReadWaiter(); }
};

}  // namespace

// A null connection gives null. Both interface checks must come before pc is moved into the
// wrapper.
NetPacketConnPtr NewNetPacketConn(NetPacketConnPtr&& pc) {
  if (!pc) return nullptr;
  bool enhance = packet::IsEnhance(*pc);
  bool isBuf = packet::IsBufPacketConn(*pc);
  if (enhance && isBuf) return std::make_unique<EnhanceBufShape>(std::move(pc));
  if (enhance) return std::make_unique<EnhanceShape>(std::move(pc));
  if (isBuf) return std::make_unique<BufShape>(std::move(pc));
  return std::make_unique<PlainShape>(std::move(pc));
}

NetPacketConnPtr NewEnhancePacketConn(NetPacketConnPtr&& pc) { return NewNetPacketConn(std::move(pc)); }

}  // namespace lunvo::common::net::deadline
