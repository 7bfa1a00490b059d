/*
 * Gives tests an in-memory stream, and helpers that run its coroutines to the end from ordinary
 * code. A test keeps a shared pointer to a Wire and hands the same Wire to a ScriptConn: Feed
 * queues incoming chunks, Read takes them from the front, and Write appends to a buffer the test
 * can inspect even after the connection is gone. Nothing here locks, so a Wire serves one thread
 * at a time.
 */
#pragma once
// Test connections of this package: reads served from scripted chunks, writes collected.

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <cstring>

#include "common/base/async.h"
#include "common/base/testing/testing.h"

namespace lunvo::transport::sudoku::testing {

struct Wire {
  std::vector<uint8_t> written;
  std::deque<std::vector<uint8_t>> reads;  // each Read gives at most one chunk
  bool closed = false;
  // Splits data into reads of `step` bytes (0: random sizes from 1 to 97).
  void Feed(std::span<const uint8_t> data, size_t step, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    for (size_t off = 0; off < data.size();) {
      // The last chunk is whatever is left: 200 bytes at step 97 become 97, 97 and 6.
      const size_t n = std::min(data.size() - off, step ? step : size_t{1} + rng() % 97);
      reads.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
    }
  }
};

class ScriptConn final : public common::base::testing::InertConn<> {
public:
  explicit ScriptConn(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (w_->reads.empty()) co_return Fail(errors::EOF_());
    auto& front = w_->reads.front();
    const size_t n = std::min(b.size(), front.size());
    std::memcpy(b.data(), front.data(), n);
    // The unread rest stays at the front of the queue, so a 10-byte chunk read into 4-byte buffers
    // arrives as 4, 4 and 2.
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) w_->reads.pop_front();
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Close stops writes only; chunks still queued can be read afterwards.
    if (w_->closed) co_return Fail(errors::NetClosed());
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    w_->written.insert(w_->written.end(), p, p + b.size());
    co_return b.size();
  }
  Result<void> Close() override {
    w_->closed = true;
    return {};
  }

private:
  std::shared_ptr<Wire> w_;
};

inline asio::any_io_executor ex() { return DefaultRuntime().executor(); }

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline Result<void> writeAll(NetConn& c, std::span<const uint8_t> d) {
  auto r = RunSync(ex(), c.Write(std::as_bytes(d)));
  if (!r) return Fail(r.error());
  return {};
}

// Reads until n bytes came or the stream failed (the error then returned).
inline Result<std::vector<uint8_t>> readN(NetConn& c, size_t n, size_t step = 1 << 16) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    // Asks for no more than is still missing, so bytes after the first n stay in the stream for
    // the next call.
    auto r = RunSync(ex(), c.Read(std::as_writable_bytes(std::span(out).subspan(got, std::min(step, n - got)))));
    if (!r) return Fail(r.error());
    got += *r;
  }
  return out;
}

}  // namespace lunvo::transport::sudoku::testing
