/*
 * Provides in-memory versions of the fake-IP pool and its skip filter. The pool keeps one map per
 * direction and changes both under a single mutex so that they agree, while a cursor remembers the
 * last address handed out.
 */
#pragma once
// A fake-IP range for tests of the enhancer and the DNS service: hands out the addresses after
// the gateway in order, wraps after the last usable one, and forgets the old owner of a reused
// address.

#include <map>
#include <mutex>

#include "dns/enhancer.h"

namespace lunvo::dns::testing {

class FakePool final : public FakeIPPool {
public:
  explicit FakePool(const char* cidr) : net_(*Prefix::Parse(cidr)) {
    gateway_ = net_.Masked().Addr().Next();
    IpAddr last = net_.Masked().Addr();
    for (int i = 0; i < (1 << (net_.Addr().BitLen() - net_.Bits())) - 1; ++i) last = last.Next();
    broadcast_ = last;
    cursor_ = gateway_;
  }
  IpAddr Lookup(std::string_view host) override {
    std::lock_guard lk(mu_);
    std::string h(host);
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = byHost_.find(h); it != byHost_.end()) return it->second;
    cursor_ = cursor_.Next();
    if (cursor_ == broadcast_) cursor_ = gateway_.Next();
    // Must run before byIP_ is overwritten, which is the only record of the old owner; otherwise
    // that host would still resolve to an address now held by another.
    if (auto old = byIP_.find(cursor_); old != byIP_.end()) byHost_.erase(old->second);
    byIP_[cursor_] = h;
    byHost_[h] = cursor_;
    return cursor_;
  }
  std::optional<std::string> LookBack(const IpAddr& ip) override {
    std::lock_guard lk(mu_);
    if (auto it = byIP_.find(ip); it != byIP_.end()) return it->second;
    return std::nullopt;
  }
  IpAddr Gateway() const override { return gateway_; }
  IpAddr Broadcast() const override { return broadcast_; }
  Prefix IPNet() const override { return net_; }
  Result<void> FlushFakeIP() override {
    std::lock_guard lk(mu_);
    byIP_.clear();
    byHost_.clear();
    cursor_ = gateway_;
    return {};
  }
  void StoreState() override { ++stored; }
  void CloneFrom(FakeIPPool& other) override {
    // Throws std::bad_cast when other is not a FakePool.
    auto& o = dynamic_cast<FakePool&>(other);
    // Taking both mutexes in one scoped_lock avoids a deadlock when two pools clone from each
    // other at once.
    std::scoped_lock lk(mu_, o.mu_);
    byIP_ = o.byIP_;
    byHost_ = o.byHost_;
  }
  int stored = 0;

private:
  Prefix net_;
  IpAddr gateway_, broadcast_;
  std::mutex mu_;
  IpAddr cursor_;
  std::map<IpAddr, std::string> byIP_;
  std::map<std::string, IpAddr> byHost_;
};

class SkipNames final : public FakeIPSkipper {
public:
  explicit SkipNames(std::vector<std::string> names) : names_(std::move(names)) {}
  // Matches the exact text, including case; subdomains of a listed name are not skipped.
  bool ShouldSkipped(std::string_view d) const override {
    return std::find(names_.begin(), names_.end(), d) != names_.end();
  }

private:
  std::vector<std::string> names_;
};

}  // namespace lunvo::dns::testing
