#pragma once
// Test doubles for the dialer's tests: a connection that records what happens to it, a
// scripted dialer that answers each address after a delay, and a scripted resolver front.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/testing/testing.h"
#include "component/dialer/lookup.h"
#include "component/dialer/options.h"

namespace lunvo::component::dialer::testing {

// Shared facts about a fake connection, readable after the connection is gone.
struct FakeConnState {
  std::string address;
  std::atomic<bool> closed{false};
  // Set when the dial ended because its context ended before the scripted delay ran out.
  std::atomic<bool> abandoned{false};
  std::chrono::steady_clock::time_point abandonedAt;  // written before abandoned
  std::mutex mu;
  std::string written;  // guarded by mu
};

class FakeConn final : public common::base::testing::InertConn<> {
public:
  FakeConn(asio::any_io_executor ex, std::shared_ptr<FakeConnState> st) : ex_(ex), st_(std::move(st)) {}
  ~FakeConn() override { st_->closed = true; }
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (st_->closed) co_return Fail(errors::NetClosed());
    buf[0] = std::byte{'r'};
    co_return size_t{1};
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::lock_guard lk(st_->mu);
    st_->written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Result<void> Close() override {
    st_->closed = true;
    return {};
  }
  Addr LocalAddr() const override { return Addr::Tcp(*AddrPort::Parse("127.0.0.1:1111")); }
  Addr RemoteAddr() const override { return Addr::Tcp(*AddrPort::Parse(st_->address)); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  asio::any_io_executor ex_;
  std::shared_ptr<FakeConnState> st_;
};

// Answers each "ip:port" after its delay, with a connection or with the scripted error.
class ScriptedDialer final : public NetDialer {
public:
  struct Step {
    std::chrono::milliseconds delay{0};
    std::string error;  // empty: success
  };
  void Script(std::string address, Step s) {
    std::lock_guard lk(mu_);
    steps_[std::move(address)] = std::move(s);
  }
  Task<Result<NetConnPtr>> DialContext(const Context& ctxRef, std::string network, std::string address) const override {
    Context ctx = ctxRef;  // the caller's reference may not outlive the first suspension
    Step s;
    auto st = std::make_shared<FakeConnState>();
    st->address = address;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(network + " " + address);
      if (auto it = steps_.find(address); it != steps_.end()) s = it->second;
      conns_[address] = st;
    }
    auto ex = co_await asio::this_coro::executor;
    if (s.delay.count() > 0) {
      // Like a real connect, the wait ends when the dial's context does.
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await OnStrand(Sleep(s.delay) || ctx.Done());
      if (r.index() == 1) {
        st->abandonedAt = std::chrono::steady_clock::now();
        st->abandoned = true;
        co_return Fail(ctx.Err() ? ctx.Err() : errors::Canceled());
      }
    }
    if (!s.error.empty()) co_return Fail(s.error);
    co_return std::make_unique<FakeConn>(ex, st);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::shared_ptr<FakeConnState> Conn(const std::string& address) const {
    std::lock_guard lk(mu_);
    auto it = conns_.find(address);
    return it == conns_.end() ? nullptr : it->second;
  }

private:
  mutable std::mutex mu_;
  std::map<std::string, Step> steps_;                                  // guarded by mu_
  mutable std::vector<std::string> calls_;                             // guarded by mu_
  mutable std::map<std::string, std::shared_ptr<FakeConnState>> conns_;  // guarded by mu_
};

// A resolver front that knows a few names, parses literals as they are and records which
// lookup ran. Installed for the lifetime of the object.
class ScriptedLookups {
public:
  ScriptedLookups() {
    LookupFunctions f;
    auto lookup = [this](std::string kind, std::string host) -> Result<IpList> {
      std::lock_guard lk(mu);
      calls.push_back(kind + " " + host);
      if (!fail.empty()) return Fail(fail);
      if (auto ip = IpAddr::Parse(host)) return IpList{*ip};
      if (auto it = hosts.find(host); it != hosts.end()) {
        IpList out;
        for (const auto& ip : it->second) {
          bool v4 = ip.Unmap().Is4();
          if (kind == "ip" || (kind == "ipv4" && v4) || (kind == "ipv6" && !v4)) out.push_back(ip);
        }
        return out;
      }
      return Fail("no such host");
    };
    f.LookupIPv4WithResolver = [lookup](Context, std::string h, ResolverPtr) -> Task<Result<IpList>> {
      co_return lookup("ipv4", h);
    };
    f.LookupIPv6WithResolver = [lookup](Context, std::string h, ResolverPtr) -> Task<Result<IpList>> {
      co_return lookup("ipv6", h);
    };
    f.LookupIPWithResolver = [lookup](Context, std::string h, ResolverPtr) -> Task<Result<IpList>> {
      co_return lookup("ip", h);
    };
    f.LookupIP4P = [this](const IpAddr& ip, std::string port) -> std::pair<IpAddr, std::string> {
      std::lock_guard lk(mu);
      if (auto it = ip4p.find(ip.String()); it != ip4p.end()) return it->second;
      return {ip, port};
    };
    f.ProxyServerResolver = [] { return ResolverPtr(); };
    prev_ = SetLookupFunctions(std::move(f));
  }
  ~ScriptedLookups() { SetLookupFunctions(std::move(prev_)); }

  std::mutex mu;
  std::map<std::string, IpList> hosts;                                // guarded by mu
  std::map<std::string, std::pair<IpAddr, std::string>> ip4p;        // guarded by mu
  std::vector<std::string> calls;                                     // guarded by mu
  std::string fail;                                                   // guarded by mu

private:
  LookupFunctions prev_;
};

inline IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// Polls cond for up to a second (for effects that happen on other tasks after a call returned).
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace lunvo::component::dialer::testing
