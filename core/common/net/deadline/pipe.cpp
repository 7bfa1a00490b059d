#include "common/net/deadline/pipe.h"

#include <cstring>

#include <boost/asio/experimental/parallel_group.hpp>

namespace lunvo::common::net::deadline {

namespace {
using Chunk = std::span<const std::byte>;

Error opError(const char* op, const Error& err) {
  if (err.Is(errors::EOF_()) || err.Is(errors::ClosedPipe())) return err;
  return Error::Wrap(std::string(op) + " pipe: " + err.message(), err);
}

const Addr& pipeAddr() {
  static const Addr a = Addr::Text("pipe", "pipe");
  return a;
}
}  // namespace

// chunks[i] carries what side i writes; counts[i] carries back to side i how many bytes of its
// chunk the reader took. Both are rendezvous queues: a send completes when a receiver takes it.
// read_done[i] and write_done[i] are set once side i has closed that direction.
struct PipeEnd::Shared {
  explicit Shared(const asio::any_io_executor& ex)
      : chunks{Channel<Chunk>(ex, 0), Channel<Chunk>(ex, 0)},
        counts{Channel<size_t>(ex, 0), Channel<size_t>(ex, 0)},
        read_done{std::make_shared<Event>(ex), std::make_shared<Event>(ex)},
        write_done{std::make_shared<Event>(ex), std::make_shared<Event>(ex)} {}
  Channel<Chunk> chunks[2];
  Channel<size_t> counts[2];
  EventPtr read_done[2];
  EventPtr write_done[2];
  // Whether an end has closed both its directions (Close, or both halves).
  bool fullyClosed() const {
    for (int i = 0; i < 2; ++i) {
      if (read_done[i]->IsSet() && write_done[i]->IsSet()) return true;
    }
    return false;
  }
};

PipeEnd::PipeEnd(std::shared_ptr<Shared> shared, int side, const asio::any_io_executor& ex, Halves halves)
    : sh_(std::move(shared)), side_(side), ex_(ex), halves_(halves), read_deadline_(ex), write_deadline_(ex), write_mu_(ex) {}

PipeEnd::~PipeEnd() { (void)Close(); }

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> Pipe(const asio::any_io_executor& ex, Halves halves) {
  auto sh = std::make_shared<PipeEnd::Shared>(ex);
  return {std::make_unique<PipeEnd>(sh, 0, ex, halves), std::make_unique<PipeEnd>(sh, 1, ex, halves)};
}

// Waits for the peer's next chunk; consume copies what it takes and gives the count, which goes
// back to the waiting writer.
template <typename Consume>
Task<Result<size_t>> PipeEnd::readChunk(Consume consume) {
  using namespace asio::experimental;
  auto& sh = *sh_;
  int peer = 1 - side_;
  auto ev = read_deadline_.Wait();
  if (sh.read_done[side_]->IsSet()) co_return std::unexpected(errors::ClosedPipe());
  if (sh.write_done[peer]->IsSet()) co_return std::unexpected(errors::EOF_());
  if (ev->IsSet()) co_return std::unexpected(opError("read", errors::DeadlineExceeded()));
  auto [order, ec1, chunk, ec2, ec3, ec4] =
      co_await make_parallel_group(sh.chunks[peer].async_receive(asio::deferred), sh.write_done[peer]->AsyncWait(),
                                   sh.read_done[side_]->AsyncWait(), ev->AsyncWait())
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order, (void)ec2, (void)ec3, (void)ec4;
  if (!ec1) {
    size_t n = consume(chunk);
    // The writer waits for the count right after its chunk was taken. The hand-back is not
    // cancellable: the bytes are consumed, and a writer left without its count would wait
    // forever.
    (void)co_await sh.counts[peer].async_send(error_code{}, n,
                                              asio::bind_cancellation_slot(asio::cancellation_slot(), use_result));
    co_return n;
  }
  if (sh.read_done[side_]->IsSet()) co_return std::unexpected(errors::ClosedPipe());
  if (sh.write_done[peer]->IsSet()) co_return std::unexpected(errors::EOF_());
  if (ev->IsSet()) co_return std::unexpected(opError("read", errors::DeadlineExceeded()));
  co_return std::unexpected(errors::Canceled());
}

// Operations race channel waits in parallel groups, whose branches must not complete on two
// threads at once: each runs on a strand.
Task<Result<size_t>> PipeEnd::Read(std::span<std::byte> b) {
  co_await QuietCancellation();
  co_return co_await OnStrand(readChunk([b](Chunk chunk) {
    size_t n = std::min(b.size(), chunk.size());
    if (n) std::memcpy(b.data(), chunk.data(), n);
    return n;
  }));
}

bool PipeEnd::InitializeReadWaiter(const packet::ReadWaitOptions& options) {
  options_ = options;
  return false;
}

Task<Result<buf::Buffer>> PipeEnd::WaitReadBuffer() {
  const auto& o = options_;
  buf::Buffer out;
  bool short_buffer = false;
  co_await QuietCancellation();
  auto n = co_await OnStrand(readChunk([&](Chunk chunk) -> size_t {
    size_t size = o.mtu > 0 ? o.mtu + o.front_headroom + o.rear_headroom : 32768;
    out = buf::NewSize(size);
    out.Reserve(std::min(o.front_headroom, size));
    out.ReserveRear(o.rear_headroom);
    size_t taken = out.Write(chunk);
    out.OverCap(o.rear_headroom);
    // Headrooms that fill the whole buffer leave no room: the writer gets 0 and offers its
    // bytes again to the next read.
    short_buffer = taken == 0 && !chunk.empty();
    return taken;
  }));
  if (!n) co_return std::unexpected(n.error());
  if (short_buffer) co_return Fail("short buffer");
  co_return std::move(out);
}

Task<Result<size_t>> PipeEnd::Write(std::span<const std::byte> b) {
  co_await QuietCancellation();
  co_return co_await OnStrand(writeOnStrand(b));
}

Task<Result<size_t>> PipeEnd::writeOnStrand(std::span<const std::byte> b) {
  using namespace asio::experimental;
  auto& sh = *sh_;
  int peer = 1 - side_;
  if (sh.write_done[side_]->IsSet() || sh.read_done[peer]->IsSet()) co_return std::unexpected(errors::ClosedPipe());
  if (write_deadline_.Wait()->IsSet()) co_return std::unexpected(opError("write", errors::DeadlineExceeded()));

  // The lock keeps the bytes of one write together and in order.
  auto turn = co_await write_mu_.Scoped();
  if (!turn) co_return std::unexpected(errors::Canceled());

  Chunk rest = b;
  size_t total = 0;
  do {
    auto ev = write_deadline_.Wait();
    auto [order, ec1, ec2, ec3, ec4] =
        co_await make_parallel_group(sh.chunks[side_].async_send(error_code{}, rest, asio::deferred),
                                     sh.write_done[side_]->AsyncWait(), sh.read_done[peer]->AsyncWait(),
                                     ev->AsyncWait())
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order, (void)ec2, (void)ec3, (void)ec4;
    if (!ec1) {
      // The reader has the chunk and sends its count at once: this wait is not cancellable, so
      // the bytes it took are always accounted for.
      auto [cec, n] = co_await sh.counts[side_].async_receive(
          asio::bind_cancellation_slot(asio::cancellation_slot(), use_result));
      if (cec) co_return std::unexpected(errors::ClosedPipe());
      rest = rest.subspan(n);
      total += n;
      continue;
    }
    if (sh.write_done[side_]->IsSet() || sh.read_done[peer]->IsSet()) co_return std::unexpected(errors::ClosedPipe());
    if (ev->IsSet()) co_return std::unexpected(opError("write", errors::DeadlineExceeded()));
    co_return std::unexpected(errors::Canceled());
  } while (!rest.empty());
  co_return total;
}

Result<void> PipeEnd::CloseRead() {
  sh_->read_done[side_]->Set();
  if (halves_ == Halves::Together) sh_->write_done[side_]->Set();
  return {};
}

Result<void> PipeEnd::CloseWrite() {
  sh_->write_done[side_]->Set();
  if (halves_ == Halves::Together) sh_->read_done[side_]->Set();
  return {};
}

Result<void> PipeEnd::Close() {
  sh_->read_done[side_]->Set();
  sh_->write_done[side_]->Set();
  return {};
}

Addr PipeEnd::LocalAddr() const { return pipeAddr(); }
Addr PipeEnd::RemoteAddr() const { return pipeAddr(); }

Result<void> PipeEnd::SetDeadline(Deadline t) {
  if (sh_->fullyClosed()) return std::unexpected(errors::ClosedPipe());
  read_deadline_.Set(t);
  write_deadline_.Set(t);
  return {};
}

Result<void> PipeEnd::SetReadDeadline(Deadline t) {
  if (sh_->fullyClosed()) return std::unexpected(errors::ClosedPipe());
  read_deadline_.Set(t);
  return {};
}

Result<void> PipeEnd::SetWriteDeadline(Deadline t) {
  if (sh_->fullyClosed()) return std::unexpected(errors::ClosedPipe());
  write_deadline_.Set(t);
  return {};
}

}  // namespace lunvo::common::net::deadline
