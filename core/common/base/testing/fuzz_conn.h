#pragma once
// Pieces the libFuzzer targets share for readers that take a stream: a connection that serves
// the fuzz input as its peer's bytes, and a one-thread io_context that runs a reader to its end.
// Fuzz-only, header-only: nothing of the engine includes it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/base/testing/testing.h"

namespace lunvo::common::base::testing {

// Serves `in` to reads in pieces of at most `step` bytes (0: as much as each read asks), then
// ends with EOF; takes every write and keeps it; deadlines are accepted and ignored (nothing
// here ever waits). The executor is the one the reader runs on.
class FuzzConn final : public InertConn<> {
public:
  FuzzConn(std::span<const uint8_t> in, size_t step, asio::any_io_executor ex)
      : in_(in.begin(), in.end()), step_(step), ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (pos_ >= in_.size()) co_return std::unexpected(errors::EOF_());
    if (b.empty()) co_return size_t(0);
    size_t n = std::min(b.size(), in_.size() - pos_);
    if (step_ != 0) n = std::min(n, step_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    written.insert(written.end(), b.begin(), b.end());
    co_return b.size();
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  size_t Consumed() const { return pos_; }
  // More of the peer's bytes, for a peer that answers what was written.
  void Feed(std::span<const uint8_t> more) { in_.insert(in_.end(), more.begin(), more.end()); }

  std::vector<std::byte> written;

private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t step_;
  asio::any_io_executor ex_;
};

// The io_context every input of a target runs on (one per process, never run by another thread).
inline asio::io_context& FuzzIo() {
  static auto* io = new asio::io_context(1);
  return *io;
}

// Runs task on FuzzIo() until nothing is left to do; false when it did not finish (it waits
// for something no input can give) or threw. A target's coroutine is a function with by-value
// parameters that leaves what it found in an object the caller owns.
inline bool RunToEnd(Task<void> task) {
  auto& io = FuzzIo();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) { *done = !e; });
  io.restart();
  io.run();
  return *done;
}

// The 16-bit big-endian length-prefixed pieces of data (the last one takes what is left): a
// way for one input to carry several datagrams or parts.
inline std::vector<std::span<const uint8_t>> SplitPieces(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> out;
  while (data.size() >= 2) {
    size_t len = size_t{data[0]} << 8 | data[1];
    data = data.subspan(2);
    len = std::min(len, data.size());
    out.push_back(data.first(len));
    data = data.subspan(len);
  }
  return out;
}

}  // namespace lunvo::common::base::testing
