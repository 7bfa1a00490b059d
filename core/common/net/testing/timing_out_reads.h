#pragma once
// A test wrapper for readers that must keep their place when a read fails part-way through a
// header or frame (header-only, for the engine's tests).

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/net/forwarding_conn.h"

namespace lunvo::common::net::testing {

// Once armed, hands the wrapped connection's bytes over one at a time and fails the reads it is
// told to (counted from 0 after arming) with a time-out before touching the connection, as a
// read whose deadline passes does. Unarmed, reads pass straight through.
class TimingOutReads final : public ForwardingConn {
public:
  explicit TimingOutReads(NetConnPtr&& inner) : BasicForwardingConn(std::move(inner)) {}
  TimingOutReads(NetConnPtr&& inner, std::vector<size_t> fail) : BasicForwardingConn(std::move(inner)) {
    Arm(std::move(fail));
  }
  void Arm(std::vector<size_t> fail) {
    fail_ = std::move(fail);
    count_ = 0;
    armed_ = true;
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!armed_) co_return co_await inner_->Read(b);
    if (std::ranges::find(fail_, count_++) != fail_.end()) co_return Fail(errors::DeadlineExceeded());
    co_return co_await inner_->Read(b.first(1));
  }

private:
  bool armed_ = false;
  std::vector<size_t> fail_;
  size_t count_ = 0;
};

struct ReadThrough {
  std::string got;             // the bytes read
  size_t timeouts = 0;         // reads that failed with a time-out
  std::optional<Error> other;  // the failure that ended the reading, when not a time-out
};

// Reads c until `want` bytes came, going on after each read that times out; gives up after more
// than maxTimeouts of them or at any other failure.
inline Task<ReadThrough> ReadThroughTimeouts(NetConn& c, size_t want, size_t maxTimeouts) {
  ReadThrough out;
  std::array<std::byte, 256> buf{};
  while (out.got.size() < want && out.timeouts <= maxTimeouts) {
    auto r = co_await c.Read(buf);
    if (!r) {
      if (!r.error().Is(errors::DeadlineExceeded())) {
        out.other = r.error();
        break;
      }
      ++out.timeouts;
      continue;
    }
    out.got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

}  // namespace lunvo::common::net::testing
