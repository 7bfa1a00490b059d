#include "common/net/deadline/conn.h"

#include <cstring>

#include "common/net/deadline/read_state.h"
#include "common/pool/alloc.h"

namespace lunvo::common::net::deadline {

namespace {
struct StreamResult {
  pool::Region data;  // the bytes read and not yet delivered: data[off, off + len)
  size_t off = 0;
  size_t len = 0;
  Error err;  // set when the background read failed (then no bytes came with it)
};
}  // namespace

struct Conn::State : ReadState<NetConn, StreamResult> {
  using ReadState::ReadState;
};

namespace {
using Item = ResultSlot<StreamResult>::Item;

// The background read: owns a share of the state, so it may outlive the call that started it.
Task<void> backgroundRead(std::shared_ptr<Conn::State> s, size_t size) {
  auto res = std::make_shared<StreamResult>();
  res->data = pool::Get(int64_t(size));
  auto n = co_await s->inner->Read(res->data.span());
  if (n) {
    res->len = *n;
  } else {
    res->err = n.error();
  }
  s->slot.Put(std::move(res));
}
}  // namespace

Conn::Conn(NetConnPtr&& inner) : s_(std::make_shared<State>(std::move(inner))) {}

// A background read may still hold the state: closing the inner connection ends it.
Conn::~Conn() { (void)s_->inner->Close(); }

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  auto s = s_;
  for (;;) {
    auto ev = s->pipe.Wait();
    auto got = co_await s->slot.TakeOrSignal(*ev);
    if (!got) co_return std::unexpected(errors::DeadlineExceeded());
    Item item = std::move(*got);
    if (item) {
      if (item->err) {
        Error err = item->err;
        s->slot.Put(nullptr);
        co_return std::unexpected(err);
      }
      size_t n = std::min(b.size(), item->len);
      if (n) std::memcpy(b.data(), item->data.data() + item->off, n);
      item->off += n;
      item->len -= n;
      s->slot.Put(item->len ? std::move(item) : nullptr);
      co_return n;
    }
    s->slot.Put(nullptr);
    if (s->disable_pipe.load()) co_return co_await s->inner->Read(b);
    if (s->deadline.Load() == kNoDeadline) {
      s->in_read.store(true);
      auto r = co_await s->inner->Read(b);
      s->in_read.store(false);
      co_return r;
    }
    // Take the token back (another reader may have it) and start the one background read.
    if (Item again = co_await s->slot.Take()) {
      s->slot.Put(std::move(again));  // another reader's result arrived meanwhile: deliver it
      continue;
    }
    asio::co_spawn(s->inner->GetExecutor(), backgroundRead(s, b.size()), logOnError);
  }
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) { return s_->inner->Write(b); }
Task<Result<void>> Conn::WriteBuffer(buf::Buffer&& b) { return s_->inner->WriteBuffer(std::move(b)); }
Result<void> Conn::Close() { return s_->inner->Close(); }
Addr Conn::LocalAddr() const { return s_->inner->LocalAddr(); }
Addr Conn::RemoteAddr() const { return s_->inner->RemoteAddr(); }
Result<void> Conn::SetDeadline(Deadline t) { return s_->inner->SetDeadline(t); }
Result<void> Conn::SetWriteDeadline(Deadline t) { return s_->inner->SetWriteDeadline(t); }
asio::any_io_executor Conn::GetExecutor() const { return s_->inner->GetExecutor(); }
NetConn* Conn::Upstream() const { return s_->inner.get(); }

Result<void> Conn::SetReadDeadline(Deadline t) { return s_->SetReadDeadline(t); }
bool Conn::ReaderReplaceable() const { return s_->ReaderReplaceable(); }

}  // namespace lunvo::common::net::deadline
