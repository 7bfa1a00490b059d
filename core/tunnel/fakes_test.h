/*
 * Stands in for what surrounds the dispatcher, so a test can steer one connection or datagram and
 * then inspect what was done with it. A rule yields a target name, a proxy forwards dials to its
 * adapter, and a scripted adapter notes each dial before its script answers. On the datagram side,
 * a held connection keeps its reads pending until closeEntry closes the entry's sender.
 * ScopedTunnel changes process-wide settings, so two must not be alive at once: the first one
 * destroyed would clear the other's configuration.
 */
#pragma once
// Thin fakes for the dispatcher's tests: rules with a scripted match, proxies with scripted
// dials, and received datagrams that record their replies and buffer releases.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/base/testing/testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::tunnel::testfakes {

using common::base::testing::InertConn;

class FakeRule final : public constant::Rule {
public:
  using MatchFn = std::function<bool(constant::Metadata&, const constant::RuleMatchHelper&)>;
  // fn must be callable, because Match runs it unchecked and an empty std::function throws
  // std::bad_function_call.
  FakeRule(std::string target, MatchFn fn, std::string payload = "payload",
           constant::RuleType type = constant::RuleType::Domain)
      : target_(std::move(target)), fn_(std::move(fn)), payload_(std::move(payload)), type_(type) {}
  std::string Adapter() const override { return target_; }
  // The call is counted before fn_ runs, so a rule that declines is counted too. The target comes
  // back on a refusal as well, so a caller has to look at the bool first. The metadata is not
  // const, which lets a script change it while matching.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    ++calls;
    return {fn_(m, h), target_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }
  std::atomic<int> calls{0};

private:
  std::string target_;
  MatchFn fn_;
  std::string payload_;
  constant::RuleType type_;
};

// Payload and type keep FakeRule's defaults, so the rule reports Domain although it matches
// whatever it is given.
inline constant::RulePtr always(std::string target) {
  return std::make_shared<FakeRule>(std::move(target), [](constant::Metadata&, const constant::RuleMatchHelper&) { return true; });
}

// A proxy that forwards to an outbound adapter, with scriptable type, UDP support and unwrap.
class FakeProxy final : public constant::Proxy {
public:
  // The adapter must not be null: Name, Type and the dial methods dereference it without a check.
  explicit FakeProxy(std::shared_ptr<adapter::outbound::ProxyAdapter> a) : a_(std::move(a)) {}
  constant::ProxyAdapterPtr Adapter() const override { return a_; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0xffff; }
  Task<Result<uint16_t>> URLTest(Context, std::string, common::utils::IntRanges<uint16_t>) override {
    co_return Fail("not tested");
  }
  std::string Addr() const override { return a_->Addr(); }
  Result<void> Close() override { return a_->Close(); }
  // Passes on the adapter's own task instead of awaiting it here, so results and errors arrive
  // unchanged.
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    return a_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    return a_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override { return a_->MarshalJSON(); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return a_->ProxyInfo(); }
  // An unset udp lets the adapter's answer through. A set one overrides it for this proxy alone,
  // so the adapter may still say something else.
  bool SupportUDP() const override { return udp.value_or(a_->SupportUDP()); }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return a_->Type(); }
  // Gives a null pointer until a test sets member. Calls with touch false return the same member
  // but leave touches as it was, which lets a test tell a mere look from a real use.
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool touch) override {
    if (touch) ++touches;
    return member;
  }
  std::optional<bool> udp;
  constant::ProxyPtr member;  // what Unwrap gives (a group's current member)
  // A plain int, unlike FakeRule::calls, so it must not be read while another thread may be in
  // Unwrap.
  int touches = 0;

private:
  std::shared_ptr<adapter::outbound::ProxyAdapter> a_;
};

// An adapter whose dials run a script.
class ScriptedAdapter final : public adapter::outbound::Base {
public:
  using DialFn = std::function<Task<Result<constant::ConnPtr>>(Context, constant::MetadataPtr, ScriptedAdapter&)>;
  using ListenFn = std::function<Task<Result<constant::PacketConnPtr>>(Context, constant::MetadataPtr, ScriptedAdapter&)>;
  // dial is required. Without a listen script, packet dials go to Base.
  ScriptedAdapter(std::string name, constant::AdapterType type, DialFn dial, ListenFn listen = nullptr)
      : Base(opts(std::move(name), type)), dial_(std::move(dial)), listen_(std::move(listen)) {}
  // This is no coroutine, so the dial is recorded when the method is called, not when the returned
  // task is first awaited.
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    {
      // The lock ends with this block, before the script starts. A script may therefore call
      // Dials() on the adapter it is given without deadlocking on mu.
      std::lock_guard lk(mu);
      dialTimes.push_back(std::chrono::steady_clock::now());
      dialed.push_back(m);
    }
    return dial_(std::move(ctx), std::move(m), *this);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu);
      dialTimes.push_back(std::chrono::steady_clock::now());
      // Both kinds of dial share these vectors. Time and metadata are pushed under one lock, so
      // dialTimes[i] and dialed[i] belong to the same attempt.
      dialed.push_back(m);
    }
    // The attempt is already recorded here, so it counts in Dials() even when no script exists.
    if (!listen_) return Base::ListenPacketContext(std::move(ctx), std::move(m));
    return listen_(std::move(ctx), std::move(m), *this);
  }
  size_t Dials() {
    std::lock_guard lk(mu);
    return dialed.size();
  }
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> dialTimes;
  std::vector<constant::MetadataPtr> dialed;

private:
  // Static because it runs in the constructor's initializer list, before the Base part of the
  // object exists.
  static adapter::outbound::BaseOption opts(std::string name, constant::AdapterType type) {
    adapter::outbound::BaseOption o;
    o.Name = std::move(name);
    o.Type = type;
    o.UDP = true;
    return o;
  }
  DialFn dial_;
  ListenFn listen_;
};

// Returns the concrete type so that a test can still set udp and member on it.
inline std::shared_ptr<FakeProxy> proxyOf(std::shared_ptr<adapter::outbound::ProxyAdapter> a) {
  return std::make_shared<FakeProxy>(std::move(a));
}

// A received datagram: records its release and the replies written back.
class FakePacket final : public constant::UDPPacket {
public:
  FakePacket(std::string data, Addr client) : data_(std::move(data)), client_(std::move(client)) {}
  // The view points into data_, so it holds only while the packet lives. Drop leaves the bytes in
  // place.
  std::span<const std::byte> Data() const override { return common::base::testing::bytes(data_); }
  // Counting rather than flagging tells a missing release (0) from a double one (2).
  void Drop() override { ++drops; }
  Addr LocalAddr() const override { return client_; }
  // The bytes are copied into a string, so b need not outlive the call. No co_await happens under
  // the lock, so mu is never held across a suspension.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    std::lock_guard lk(mu);
    replies.emplace_back(common::base::testing::text(b), from);
    co_return b.size();
  }
  // Hands out a copy made under the lock, so a test can inspect it while further replies arrive.
  std::vector<std::pair<std::string, Addr>> Replies() {
    std::lock_guard lk(mu);
    return replies;
  }
  std::atomic<int> drops{0};
  std::mutex mu;
  std::vector<std::pair<std::string, Addr>> replies;

private:
  std::string data_;
  Addr client_;
};

// An outbound packet connection whose reads wait until it is closed (the road's reply task
// then ends with the entry), counting the datagrams written to it.
class HeldPacketConn final : public common::base::testing::InertPacketConn<NetPacketConn> {
public:
  // A test that passes its own counter can still read it after the connection has been given away
  // and destroyed.
  explicit HeldPacketConn(std::shared_ptr<std::atomic<int>> written = std::make_shared<std::atomic<int>>(0))
      : written_(std::move(written)), closed_(std::make_shared<Signal>(DefaultRuntime().executor(), 1)) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override {
    ++*written_;
    co_return b.size();
  }
  // Nothing here sends on the signal, so the wait ends through Close, and the read then reports a
  // closed connection instead of data.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte>) override {
    auto closed = closed_;  // the wait keeps the signal alive
    (void)co_await closed->async_receive(use_result);
    co_return Fail(errors::NetClosed());
  }
  Result<void> Close() override {
    closed_->close();
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }

private:
  std::shared_ptr<std::atomic<int>> written_;
  std::shared_ptr<Signal> closed_;
};

// Ends the NAT entry of a client: closing its sender closes the outbound connection, which ends
// the entry's reply task.
inline void closeEntry(const Addr& client) {
  auto& table = DefaultTunnel()->NatTable();
  // The lookup goes through GetOrCreate with a factory that yields a null sender. An unknown
  // client thus gives null and skips the Close, and the Delete below removes any placeholder.
  auto [sender, existed] = table.GetOrCreate(client.String(), [] { return constant::PacketSenderPtr(); });
  if (sender) sender->Close();
  table.Delete(client.String());
}

// Installs a configuration for one test and restores an empty one after.
struct ScopedTunnel {
  ScopedTunnel(Proxies proxies, RuleList rules = {}, SubRules sub = {}) {
    UpdateProxies(std::move(proxies), {});
    UpdateRules(std::move(rules), std::move(sub), {});
    // Running comes after the proxies and rules are in place; set earlier, a running tunnel could
    // still meet the previous ones.
    SetStatus(TunnelStatus::Running);
    SetMode(TunnelMode::Rule);
    SetFindProcessMode(component::process::FindProcessMode::Strict);
  }
  ~ScopedTunnel() {
    UpdateProxies({}, {});
    UpdateRules({}, {}, {});
    SetStatus(TunnelStatus::Suspend);
    SetMode(TunnelMode::Rule);
    // The constructor leaves the timeouts alone, but a test may shorten them, and the next test
    // would inherit that.
    SetDialTimeoutForTest(std::chrono::seconds(5));
    SetUDPTimeoutForTest(kUDPTimeout);
  }
};

}  // namespace lunvo::tunnel::testfakes
