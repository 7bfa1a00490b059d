#pragma once
// Upstream clients for tests where the resolver's logic, not the wire, is the point.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/testing/testing.h"
#include "common/dnsmsg/msg.h"
#include "common/xsync/latch.h"
#include "dns/client.h"

namespace lunvo::dns::testing {

// A reply to q carrying records.
inline Msg Reply(const Msg& q, std::vector<RR> answer = {}, uint16_t rc = rcode::Success) {
  Msg r;
  r.SetReply(q);
  r.hdr.rcode = rc;
  r.answer = std::move(answer);
  return r;
}
inline RR A(const Msg& q, const char* ip, uint32_t ttl = 60) {
  return NewA(q.question[0].name, ttl, *IpAddr::Parse(ip));
}
inline RR AAAA(const Msg& q, const char* ip, uint32_t ttl = 60) {
  return NewAAAA(q.question[0].name, ttl, *IpAddr::Parse(ip));
}
inline MsgPtr Query(std::string_view name, uint16_t t) {
  auto m = std::make_shared<Msg>();
  m->SetQuestion(name, t);
  return m;
}

// Bounded waits for background work the test cannot await directly.
using lunvo::common::base::testing::Eventually;

class FakeClient final : public DnsClient {
public:
  using Fn = std::function<Result<Msg>(const Msg& q, int call)>;
  explicit FakeClient(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}

  // Per question type: how long to wait before answering (watching the context).
  std::function<Duration(const Msg&)> delay;
  // When set, answering waits for this latch on the blocking pool (ignoring the context).
  std::shared_ptr<common::xsync::Latch> hold;
  bool rcode_client = false;
  std::atomic<int> calls{0};
  std::atomic<int> canceled{0};
  std::atomic<int> done{0};  // exchanges that have ended
  // Waits until every exchange started so far has ended (nothing of ours outlives the test).
  bool Settled() {
    return Eventually([this] { return done.load() == calls.load(); });
  }
  std::mutex mu;
  std::vector<Msg> seen;  // guarded by mu

  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr q) override {
    const int call = calls.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { ++n; }
    } mark{done};
    {
      std::lock_guard lk(mu);
      seen.push_back(*q);
    }
    const Duration d = delay ? delay(*q) : Duration::zero();
    if (d > Duration::zero()) {
      auto sleep = sleepFor(d);
      auto r = co_await WithContext(ctx, std::move(sleep));
      if (!r) {
        ++canceled;
        co_return std::unexpected(r.error());
      }
    }
    if (hold) {
      // Named first: a capturing temporary inside a co_await expression may be destroyed twice.
      auto h = hold;
      auto wait = [h] {
        h->Wait();
        return 0;
      };
      auto waited = RunBlocking(std::move(wait));
      co_await std::move(waited);
    }
    auto r = fn_(*q, call);
    if (!r) co_return std::unexpected(r.error());
    co_return std::make_shared<Msg>(std::move(*r));
  }
  std::string Address() const override { return name_; }
  void ResetConnection() override { ++resets; }
  bool IsRcodeClient() const override { return rcode_client; }
  std::atomic<int> resets{0};

private:
  static Task<Result<void>> sleepFor(Duration d) {
    co_await Sleep(d);
    co_return Result<void>{};
  }
  std::string name_;
  Fn fn_;
};

}  // namespace lunvo::dns::testing
