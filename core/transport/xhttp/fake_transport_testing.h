/*
 * Requests sent here touch no connection: path, fixed-body size and arrival time are stored under
 * a mutex, and the reply's body ends at its first read. Requests() returns a copy, so a test may
 * look at it while more requests come in.
 */
#pragma once
// Test-only: a round tripper that records what it is asked and answers with a fixed status.

#include <atomic>
#include <mutex>
#include <vector>

#include "transport/xhttp/http.h"

namespace lunvo::transport::xhttp::testing {

class EmptyBody final : public Body {
public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
  void Close() override {}
};

class FakeTransport final : public RoundTripper {
public:
  struct Seen {
    std::string path;
    size_t bodySize = 0;
    std::chrono::steady_clock::time_point at;
  };
  explicit FakeTransport(int status = 200) : status_(status) {}
  Task<Result<Response>> RoundTrip(Context, Request req) override {
    {
      std::lock_guard lk(mu);
      // A streamed body is recorded as size 0 and is not read, since only the fixed Body has a
      // size to take.
      seen.push_back({req.Path, req.Body ? req.Body->size() : 0, std::chrono::steady_clock::now()});
    }
    Response r;
    r.StatusCode = status_;
    r.Status = std::to_string(status_) + " " + std::string(StatusText(status_));
    r.Body = std::make_unique<EmptyBody>();
    co_return r;
  }
  void Close() override { ++closed; }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::atomic<int> closed{0};

private:
  int status_;
  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu
};

}  // namespace lunvo::transport::xhttp::testing
