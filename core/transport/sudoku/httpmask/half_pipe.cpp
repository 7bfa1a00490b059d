/*
 * Two ends share one Shared object and pass data by rendezvous. Write offers a view of the
 * caller's own memory on its side's chunks channel, Read copies out what fits and sends the number
 * back on the matching counts channel, and Write offers the remainder until nothing is left.
 * Closing sets an event that ends waits on either end, and each wait also watches the deadline of
 * the end that is waiting. The order is fixed: once a chunk is taken, its count must follow,
 * because the writer then waits for nothing else.
 */
#include "transport/sudoku/httpmask/half_pipe.h"

#include <cstring>

#include <boost/asio/experimental/parallel_group.hpp>

namespace lunvo::transport::sudoku::httpmask {

namespace {
using Chunk = std::span<const std::byte>;
using common::net::deadline::Event;
using common::net::deadline::EventPtr;

const Addr& pipeAddr() {
  static const Addr a = Addr::Text("pipe", "pipe");
  return a;
}
}  // namespace

// chunks[i] carries what side i writes and counts[i] the number of bytes the reader took back to
// it; both are rendezvous queues. read_done[i] / write_done[i] are side i's closed directions.
struct HalfPipeEnd::Shared {
  // Capacity 0 makes a send complete only when a receive takes the item. That is what lets a bare
  // span travel: the writer is still suspended inside Write, so the memory behind it is alive.
  explicit Shared(const asio::any_io_executor& ex)
      : chunks{Channel<Chunk>(ex, 0), Channel<Chunk>(ex, 0)},
        counts{Channel<size_t>(ex, 0), Channel<size_t>(ex, 0)},
        read_done{std::make_shared<Event>(ex), std::make_shared<Event>(ex)},
        write_done{std::make_shared<Event>(ex), std::make_shared<Event>(ex)} {}
  Channel<Chunk> chunks[2];
  Channel<size_t> counts[2];
  EventPtr read_done[2];
  EventPtr write_done[2];
};

HalfPipeEnd::HalfPipeEnd(std::shared_ptr<Shared> sh, int side, const asio::any_io_executor& ex)
    : sh_(std::move(sh)), side_(side), ex_(ex), read_deadline_(ex), write_deadline_(ex), write_mu_(ex, 1) {}

// Wakes a peer that is waiting on this end. The peer holds its own reference to Shared, so the
// channels and events outlive this object.
HalfPipeEnd::~HalfPipeEnd() { (void)Close(); }

std::pair<std::unique_ptr<HalfPipeEnd>, std::unique_ptr<HalfPipeEnd>> NewHalfPipe(const asio::any_io_executor& ex) {
  auto sh = std::make_shared<HalfPipeEnd::Shared>(ex);
  return {std::make_unique<HalfPipeEnd>(sh, 0, ex), std::make_unique<HalfPipeEnd>(sh, 1, ex)};
}

Task<Result<size_t>> HalfPipeEnd::Read(std::span<std::byte> b) {
  co_await QuietCancellation();
  co_return co_await OnStrand(readOnStrand(b));
}

Task<Result<size_t>> HalfPipeEnd::readOnStrand(std::span<std::byte> b) {
  using namespace asio::experimental;
  auto& sh = *sh_;
  const int peer = 1 - side_;
  // Fetched once, so the checks before and after the wait look at the same event.
  auto ev = read_deadline_.Wait();
  // The order decides which error wins when several hold: own close, then the peer's end of
  // stream, then the deadline. The checks after the wait keep it.
  if (sh.read_done[side_]->IsSet()) co_return Fail(errors::ClosedPipe());
  if (sh.write_done[peer]->IsSet()) co_return Fail(errors::EOF_());
  if (ev->IsSet()) co_return Fail(errors::DeadlineExceeded());
  // The first operation to finish cancels the others, yet two may finish together. So ec1 is
  // tested and not the completion order: a chunk that was received must be answered even if a
  // close or deadline came at the same time.
  auto [order, ec1, chunk, ec2, ec3, ec4] =
      co_await make_parallel_group(sh.chunks[peer].async_receive(asio::deferred), sh.write_done[peer]->AsyncWait(),
                                   sh.read_done[side_]->AsyncWait(), ev->AsyncWait())
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order, (void)ec2, (void)ec3, (void)ec4;
  if (!ec1) {
    // A 5-byte buffer against an 11-byte chunk gives n = 5, and the writer offers the other 6
    // bytes again. With n = 0 the copy is skipped but the count is still sent, since the writer
    // waits for it.
    const size_t n = std::min(b.size(), chunk.size());
    if (n) std::memcpy(b.data(), chunk.data(), n);
    // Not cancellable: the bytes are taken, and the writer waits for their count.
    (void)co_await sh.counts[peer].async_send(error_code{}, n,
                                              asio::bind_cancellation_slot(asio::cancellation_slot(), use_result));
    co_return n;
  }
  if (sh.read_done[side_]->IsSet()) co_return Fail(errors::ClosedPipe());
  if (sh.write_done[peer]->IsSet()) co_return Fail(errors::EOF_());
  if (ev->IsSet()) co_return Fail(errors::DeadlineExceeded());
  // No event is set and no chunk came, so the wait was cancelled from outside.
  co_return Fail(errors::Canceled());
}

Task<Result<size_t>> HalfPipeEnd::Write(std::span<const std::byte> b) {
  co_await QuietCancellation();
  co_return co_await OnStrand(writeOnStrand(b));
}

Task<Result<size_t>> HalfPipeEnd::writeOnStrand(std::span<const std::byte> b) {
  using namespace asio::experimental;
  auto& sh = *sh_;
  const int peer = 1 - side_;
  if (sh.write_done[side_]->IsSet() || sh.read_done[peer]->IsSet()) co_return Fail(errors::ClosedPipe());
  if (write_deadline_.Wait()->IsSet()) co_return Fail(errors::DeadlineExceeded());
  // Filling the only slot takes the lock; a second write waits here until the slot is emptied.
  auto [lec] = co_await write_mu_.async_send(error_code{}, use_result);
  if (lec) co_return Fail(FromErrorCode(lec));
  // Empties the slot on every way out of the coroutine, failures included, so that the next write
  // can start.
  struct Unlock {
    Signal& s;
    ~Unlock() { s.try_receive([](error_code) {}); }
  } unlock{write_mu_};

  Chunk rest = b;
  size_t total = 0;
  // The test comes last so that an empty write is offered once. The continue below jumps to that
  // test, not to the top of the body.
  do {
    auto ev = write_deadline_.Wait();
    auto [order, ec1, ec2, ec3, ec4] =
        co_await make_parallel_group(sh.chunks[side_].async_send(error_code{}, rest, asio::deferred),
                                     sh.write_done[side_]->AsyncWait(), sh.read_done[peer]->AsyncWait(),
                                     ev->AsyncWait())
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order, (void)ec2, (void)ec3, (void)ec4;
    if (!ec1) {
      // Cancellation is kept out because the reader may still be copying from b. Returning early
      // could free that memory and leave a count behind for the next write to mistake for its own.
      auto [cec, n] = co_await sh.counts[side_].async_receive(
          asio::bind_cancellation_slot(asio::cancellation_slot(), use_result));
      if (cec) co_return Fail(errors::ClosedPipe());
      rest = rest.subspan(n);
      total += n;
      continue;
    }
    if (sh.write_done[side_]->IsSet() || sh.read_done[peer]->IsSet()) co_return Fail(errors::ClosedPipe());
    if (ev->IsSet()) co_return Fail(errors::DeadlineExceeded());
    co_return Fail(errors::Canceled());
  } while (!rest.empty());
  co_return total;
}

Result<void> HalfPipeEnd::CloseRead() {
  // Ends this end's waiting Read and the peer's waiting Write. The destructor closes again after
  // an explicit Close, so setting an event twice must stay harmless.
  sh_->read_done[side_]->Set();
  return {};
}
Result<void> HalfPipeEnd::CloseWrite() {
  sh_->write_done[side_]->Set();
  return {};
}
Result<void> HalfPipeEnd::Close() {
  (void)CloseRead();
  return CloseWrite();
}

Addr HalfPipeEnd::LocalAddr() const { return pipeAddr(); }
Addr HalfPipeEnd::RemoteAddr() const { return pipeAddr(); }

Result<void> HalfPipeEnd::SetDeadline(Deadline t) {
  read_deadline_.Set(t);
  write_deadline_.Set(t);
  return {};
}
Result<void> HalfPipeEnd::SetReadDeadline(Deadline t) {
  read_deadline_.Set(t);
  return {};
}
Result<void> HalfPipeEnd::SetWriteDeadline(Deadline t) {
  write_deadline_.Set(t);
  return {};
}

}  // namespace lunvo::transport::sudoku::httpmask
