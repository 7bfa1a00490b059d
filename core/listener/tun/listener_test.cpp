// The TUN inbound's set-up and tear-down over a fake device layer: no privileges needed.
#include "listener/tun/listener.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/testing/testing.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "listener/manager/manager.h"
#include "listener/tun/slot.h"
#include "testing/log_capture.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass it only literals known to be well-formed
// prefixes.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

// One ordered log shared by the fake device, stack and monitors of a layer, so a test can compare
// the order of steps across objects. It is held by shared_ptr and outlives the fakes, which lets a
// test read it after the listener has closed.
struct Journal {
  std::vector<std::string> events;
};

class FakeDevice final : public Device {
public:
  FakeDevice(std::string name, std::shared_ptr<Journal> j) : name_(std::move(name)), j_(std::move(j)) {}
  const std::string& Name() const override { return name_; }
  int Fd() const override { return -1; }
  Result<void> Close() override {
    // Written on each call with no guard against repeats, so a second close of the same device
    // shows up as an extra event. The idempotence check relies on this.
    j_->events.push_back("close device");
    return {};
  }

private:
  std::string name_;
  std::shared_ptr<Journal> j_;
};

class FakeStack final : public Stack {
public:
  explicit FakeStack(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  Result<void> Start() override {
    j_->events.push_back("start stack");
    return {};
  }
  Result<void> Close() override {
    j_->events.push_back("close stack");
    return {};
  }

private:
  std::shared_ptr<Journal> j_;
};

// One class stands in for both monitor kinds; what_ keeps their journal entries apart, as in
// "start network monitor" and "start interface monitor".
class FakeMonitor final : public NetworkUpdateMonitor, public DefaultInterfaceMonitor {
public:
  explicit FakeMonitor(std::shared_ptr<Journal> j, std::string what) : j_(std::move(j)), what_(std::move(what)) {}
  Result<void> Start() override {
    j_->events.push_back("start " + what_);
    return {};
  }
  Result<void> Close() override {
    j_->events.push_back("close " + what_);
    return {};
  }
  // The callback is dropped, so this fake never reports a network change.
  void OnUpdate(std::function<void()>) override {}
  // A fixed name that differs from the adapter's default "Ulvi", so the dialer's finder can accept
  // it as a usable way out.
  std::optional<std::string> DefaultInterfaceName() const override { return "eth9"; }

private:
  std::shared_ptr<Journal> j_;
  std::string what_;
};

// Each attempt to create the adapter takes its delay (on the fake clock) and fails or succeeds.
class FakeLayer final : public DeviceLayer {
public:
  struct Attempt {
    std::chrono::milliseconds delay;
    bool ok;
  };
  // The clock is kept by reference and must outlive the layer, also where the layer is registered
  // beyond a single listener.
  FakeLayer(FakeClock& clock, std::vector<Attempt> attempts) : clock_(clock), attempts_(std::move(attempts)) {}

  Result<NetworkUpdateMonitorPtr> NewNetworkUpdateMonitor() override {
    return NetworkUpdateMonitorPtr(std::make_shared<FakeMonitor>(journal, "network monitor"));
  }
  Result<DefaultInterfaceMonitorPtr> NewDefaultInterfaceMonitor(NetworkUpdateMonitorPtr, bool,
                                                                std::function<void(std::string)>) override {
    return DefaultInterfaceMonitorPtr(std::make_shared<FakeMonitor>(journal, "interface monitor"));
  }
  Result<DevicePtr> CreateDevice(const DeviceOptions& options) override {
    // Stored before the outcome is known, so a failed attempt leaves its options here too, and a
    // later attempt overwrites them.
    lastOptions = options;
    size_t i = tries++;
    // Attempts past the end of the script succeed at once. An empty list therefore means creation
    // works the first time, and after {{0ms, false}} a second try would succeed, which exposes an
    // unwanted retry.
    const Attempt a = i < attempts_.size() ? attempts_[i] : Attempt{0ms, true};
    // The delay passes on the fake clock before the result is returned: a caller that reads the
    // clock around this call sees 1500 ms go by while the test does not sleep.
    clock_.Advance(a.delay);
    // Returns before the journal is written, so a failed attempt shows in tries and not as "create
    // device".
    if (!a.ok) return Fail(SysError("create tun", EBUSY));
    journal->events.push_back("create device");
    return DevicePtr(std::make_unique<FakeDevice>(options.Name, journal));
  }
  Result<StackPtr> NewStack(StackOptions o) override {
    // Kept so that a test can put questions to the handler directly, without sending packets
    // through a stack.
    lastHandler = o.Handler;
    return StackPtr(std::make_unique<FakeStack>(journal));
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  DeviceOptions lastOptions;
  TunHandlerPtr lastHandler;
  int tries = 0;

private:
  FakeClock& clock_;
  std::vector<Attempt> attempts_;
};

class TunListenerTest : public ::testing::Test {
protected:
  // The finder slot is global to the process. One left behind by another test would make the next
  // set-up with auto-detect fail as a second inbound, hence the reset on both sides of each test.
  void SetUp() override { component::dialer::GlobalInterfaceFinder().Store(nullptr); }
  void TearDown() override { component::dialer::GlobalInterfaceFinder().Store(nullptr); }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Must stay declared after clock: members are initialised in declaration order and destroyed in
  // reverse, so the override starts with a live clock and ends before this fixture lets go of it.
  ScopedClock scoped{clock};
  constant::Tunnel& tunnel = *tunnel::DefaultTunnel();
};

config::Tun basic() {
  config::Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.Inet4Address = {P("198.18.0.1/30")};
  t.DNSHijack = {"0.0.0.0:53"};
  return t;
}

TEST_F(TunListenerTest, RetryRule) {
  struct Case {
    const char* name;
    std::vector<FakeLayer::Attempt> attempts;
    int wantTries;
    std::vector<std::string> wantWarnings;
    bool ok;
  };
  const std::string timeout = "Start Tun interface timeout: create tun: device or resource busy [retrying ";
  // A failure that took 1 s or longer is tried again, up to three attempts; a quicker one ends the
  // set-up. With 1500 ms then 10 ms, the first failure logs 1/3 and the second stops without a
  // warning. Three failures of 2 s log 3/3 although no fourth attempt follows; a fourth would
  // succeed in FakeLayer and break both the count and the expected failure.
  const Case cases[] = {
      {"a quick failure is not retried", {{500ms, false}}, 1, {}, false},
      {"slow then quick", {{1500ms, false}, {10ms, false}}, 2, {timeout + "1/3]"}, false},
      {"slow then success", {{1s, false}, {0ms, true}}, 2, {timeout + "1/3]"}, true},
      {"three slow failures",
       {{2s, false}, {2s, false}, {2s, false}},
       3,
       {timeout + "1/3]", timeout + "2/3]", timeout + "3/3]"},
       false},
  };
  for (const auto& c : cases) {
    lunvo::testing::LogCapture logs;
    auto layer = std::make_shared<FakeLayer>(*clock, c.attempts);
    auto l = New(basic(), tunnel, {}, layer);
    EXPECT_EQ(layer->tries, c.wantTries) << c.name;
    std::vector<std::string> warnings;
    for (const auto& w : logs.Lines(log::LogLevel::Warning)) {
      if (w.starts_with("Start Tun")) warnings.push_back(w);
    }
    EXPECT_EQ(warnings, c.wantWarnings) << c.name;
    // An assertion rather than an expectation, because the branches below read either the error or
    // the value and each is valid in one outcome only.
    ASSERT_EQ(l.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // The returned error carries the "configure tun interface" prefix, while the retry warnings
      // quote the inner error alone. The errno code must survive that wrapping.
      EXPECT_EQ(l.error().message(), "configure tun interface: create tun: device or resource busy") << c.name;
      EXPECT_TRUE(l.error().HasCode(ErrnoCode(EBUSY))) << c.name;
    } else {
      EXPECT_TRUE((*l)->Close());
    }
  }
}

TEST_F(TunListenerTest, SettingErrorsNameTheirList) {
  struct Case {
    const char* name;
    std::function<void(config::Tun&)> change;
    std::string err;
  };
  // Messages use the setting's underscore spelling and quote the offending text. Ports stop at
  // 65535, so 70000 fails as a range end, while "65536:65537" is reported for its start, which is
  // parsed first. The second MAC address has five bytes instead of six.
  const Case cases[] = {
      {"uid without colon", [](config::Tun& t) { t.IncludeUIDRange = {"1000"}; },
       "parse include_uid_range: missing ':' in range: 1000"},
      {"uid without end", [](config::Tun& t) { t.IncludeUIDRange = {"1000:"}; },
       "parse include_uid_range: missing range end: 1000:"},
      {"exclude uid", [](config::Tun& t) { t.ExcludeUIDRange = {":5"}; },
       "parse exclude_uid_range: missing range start: :5"},
      {"source port above 16 bits", [](config::Tun& t) { t.ExcludeSrcPortRange = {"1000:70000"}; },
       "parse exclude_src_port_range: parse range end: parsing \"70000\": value out of range"},
      {"destination port above 16 bits", [](config::Tun& t) { t.ExcludeDstPortRange = {"65536:65537"}; },
       "parse exclude_dst_port_range: parse range start: parsing \"65536\": value out of range"},
      {"include mac", [](config::Tun& t) { t.IncludeMACAddress = {"zz"}; },
       "parse include_mac_address: address zz: invalid MAC address"},
      {"exclude mac", [](config::Tun& t) { t.ExcludeMACAddress = {"00:11:22:33:44"}; },
       "parse exclude_mac_address: address 00:11:22:33:44: invalid MAC address"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so that one bad value cannot hide behind the previous one.
    auto t = basic();
    c.change(t);
    auto layer = std::make_shared<FakeLayer>(*clock, std::vector<FakeLayer::Attempt>{});
    auto l = New(t, tunnel, {}, layer);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().message(), c.err) << c.name;
    // Nothing was built.
    EXPECT_EQ(layer->tries, 0) << c.name;
    // A started monitor would have left an entry, so an empty journal shows that the settings are
    // parsed before the monitors start.
    EXPECT_TRUE(layer->journal->events.empty()) << c.name;
  }
}

TEST_F(TunListenerTest, DefaultsAndDeviceOptions) {
  auto t = basic();
  t.AutoRedirect = true;
  t.RouteAddress = {P("1.0.0.0/8"), P("2001:db8::/32")};
  t.Inet4RouteAddress = {P("2.0.0.0/8")};
  t.RouteExcludeAddress = {P("10.0.0.0/8")};
  t.Inet6RouteExcludeAddress = {P("fc00::/7")};
  t.ExcludeSrcPort = {53};
  t.ExcludeSrcPortRange = {"100:200"};
  t.IncludeUID = {0};
  t.IncludeUIDRange = {"1000:1999"};
  auto layer = std::make_shared<FakeLayer>(*clock, std::vector<FakeLayer::Attempt>{});
  auto l = New(t, tunnel, {}, layer);
  ASSERT_TRUE(l) << l.error().message();
  const auto& o = layer->lastOptions;
  EXPECT_EQ(o.Name, "Ulvi");
  EXPECT_EQ(o.MTU, 9000u);
  EXPECT_EQ(o.TableIndex, 2022);
  EXPECT_EQ(o.RuleIndex, 9000);
  EXPECT_EQ(o.FallbackRuleIndex, 32768);
  EXPECT_EQ(o.InputMark, 0x2023u);
  EXPECT_EQ(o.OutputMark, 0x2024u);
  EXPECT_EQ(o.Route4, (std::vector<Prefix>{P("1.0.0.0/8"), P("2.0.0.0/8")}));
  EXPECT_EQ(o.Route6, (std::vector<Prefix>{P("2001:db8::/32")}));
  EXPECT_EQ(o.Exclude4, (std::vector<Prefix>{P("10.0.0.0/8")}));
  EXPECT_EQ(o.Exclude6, (std::vector<Prefix>{P("fc00::/7")}));
  // Single values become ranges of one and come before the parsed ranges: port 53 turns into {53,
  // 53}, followed by "100:200".
  EXPECT_EQ(o.ExcludeSrcPort, (std::vector<Range>{{53, 53}, {100, 200}}));
  // User 0 is a real user, so {0, 0} has to reach the device and must not be mistaken for an unset
  // value.
  EXPECT_EQ(o.IncludeUID, (std::vector<Range>{{0, 0}, {1000, 1999}}));
  // The kept settings show what was filled in, and still 0 for the device-only defaults.
  const auto& kept = (*l)->Options();
  EXPECT_EQ(kept.Device, "Ulvi");
  EXPECT_EQ(kept.GSOMaxSize, 65536u);
  // The test asked for AutoRedirect without setting AutoRoute; the kept settings show it switched
  // off.
  EXPECT_FALSE(kept.AutoRedirect);
  EXPECT_EQ(kept.MTU, 0u);
  EXPECT_EQ(kept.IPRoute2TableIndex, 0);
  // The address text shows the MTU the device was given, 9000, and not the 0 in the kept settings.
  EXPECT_TRUE((*l)->Address().starts_with("Ulvi([198.18.0.1/30],[]), mtu: 9000")) << (*l)->Address();
  EXPECT_TRUE((*l)->Close());
}

TEST_F(TunListenerTest, CloseUndoesInOrderAndRestoresTheDnsSkipList) {
  auto t = basic();
  t.AutoRoute = true;
  auto layer = std::make_shared<FakeLayer>(*clock, std::vector<FakeLayer::Attempt>{});
  auto l = New(t, tunnel, {}, layer);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->DnsServerIp(), (std::vector<std::string>{"198.18.0.2"}));
  // Checked while the inbound runs, so that the false after Close proves a removal and not an
  // address that was never listed.
  EXPECT_TRUE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  // Tear-down is the exact reverse of set-up: the stack stops before its device goes, and the
  // interface monitor closes before the network monitor.
  EXPECT_EQ(layer->journal->events,
            (std::vector<std::string>{"start network monitor", "start interface monitor", "create device",
                                      "start stack", "close stack", "close device", "close interface monitor",
                                      "close network monitor"}));
  // Idempotent.
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ(layer->journal->events.size(), 8u);
}

TEST_F(TunListenerTest, FailedSetUpClosesWhatWasBuilt) {
  auto t = basic();
  t.AutoRoute = true;
  auto layer = std::make_shared<FakeLayer>(*clock, std::vector<FakeLayer::Attempt>{{0ms, false}});
  auto l = New(t, tunnel, {}, layer);
  ASSERT_FALSE(l);
  // The device was never made and the stack never started, so neither may appear as closed; the
  // two monitors are still undone in reverse order.
  EXPECT_EQ(layer->journal->events,
            (std::vector<std::string>{"start network monitor", "start interface monitor", "close interface monitor",
                                      "close network monitor"}));
  EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
}

TEST_F(TunListenerTest, FinderCompareAndSwapWithTwoInbounds) {
  auto& global = component::dialer::GlobalInterfaceFinder();
  auto t = basic();
  t.AutoDetectInterface = true;
  auto layer = std::make_shared<FakeLayer>(*clock, std::vector<FakeLayer::Attempt>{});
  auto first = New(t, tunnel, {}, layer);
  ASSERT_TRUE(first) << first.error().message();
  auto installed = global.Load();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->FindInterfaceName(*IpAddr::Parse("203.0.113.9")), "eth9");

  // Another device name, so the refusal can come only from the finder slot and not from a clash of
  // names.
  t.Device = "Ulvi2";
  auto second = New(t, tunnel, {}, layer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "not allowed two tun listener using auto-detect-interface");
  // Compares the pointers: a refused set-up must neither replace nor clear the finder of the
  // inbound that is running.
  EXPECT_EQ(global.Load(), installed);

  // Another component's finder is left alone when the inbound closes...
  auto other = std::make_shared<const DialerInterfaceFinder>("x", nullptr);
  global.Store(other);
  EXPECT_TRUE((*first)->Close());
  EXPECT_EQ(global.Load(), other);
  // ...and a reload puts the inbound's own back only when the slot is empty.
  auto again = New(basic(), tunnel, {}, layer);  // no auto-detect: never installs
  ASSERT_TRUE(again);
  global.Store(nullptr);
  (*again)->OnReload();
  EXPECT_EQ(global.Load(), nullptr);
  EXPECT_TRUE((*again)->Close());

  auto third = New(t, tunnel, {}, layer);
  ASSERT_TRUE(third);
  auto own = global.Load();
  global.Store(nullptr);
  (*third)->OnReload();
  // The very same finder object goes back in, so the Close below still recognises it as its own
  // and empties the slot.
  EXPECT_EQ(global.Load(), own);
  EXPECT_TRUE((*third)->Close());
  EXPECT_EQ(global.Load(), nullptr);
}

TEST_F(TunListenerTest, DialerFinderNeverPicksTheAdapter) {
  lunvo::testing::LogCapture logs;
  // The monitor reports the adapter itself as the default interface: no usable candidate.
  class AdapterMonitor final : public DefaultInterfaceMonitor {
  public:
    Result<void> Start() override { return {}; }
    Result<void> Close() override { return {}; }
    std::optional<std::string> DefaultInterfaceName() const override { return "Ulvi"; }
  };
  DialerInterfaceFinder finder("Ulvi", std::make_shared<AdapterMonitor>());
  // A marker comes back after three lookups that gave the adapter's own name. An empty string
  // would not do here, since that tells the dialer not to bind at all.
  EXPECT_EQ(finder.FindInterfaceName(*IpAddr::Parse("203.0.113.9")), "<invalid>");
  EXPECT_EQ(logs.Count("[TUN] Auto detect interface for 203.0.113.9 get same name with tun"), 3);
  EXPECT_EQ(logs.Count("[TUN] Auto detect interface for 203.0.113.9 failed, return '<invalid>' to avoid lookback"),
            1);
  // A destination on a local interface's network leaves by that interface.
  EXPECT_EQ(finder.FindInterfaceName(*IpAddr::Parse("127.0.0.1")), "lo");
  // The adapter's own addresses are not bound at all: the machine delivers them locally.
  DialerInterfaceFinder withOwn("Ulvi", std::make_shared<AdapterMonitor>(),
                                {*IpAddr::Parse("198.18.0.1"), *IpAddr::Parse("fdfe:dcba:9876::1")});
  EXPECT_EQ(withOwn.FindInterfaceName(*IpAddr::Parse("198.18.0.1")), "");
  // The IPv4-mapped IPv6 form counts as the same own address as its plain IPv4 form.
  EXPECT_EQ(withOwn.FindInterfaceName(*IpAddr::Parse("::ffff:198.18.0.1")), "");
  EXPECT_EQ(withOwn.FindInterfaceName(*IpAddr::Parse("fdfe:dcba:9876::1")), "");
  EXPECT_EQ(withOwn.FindInterfaceName(*IpAddr::Parse("198.18.0.2")), "<invalid>");
}

TEST_F(TunListenerTest, ManagerSlotKeepsOrRestartsByTheComparison) {
  auto layer = std::make_shared<FakeLayer>(*clock, std::vector<FakeLayer::Attempt>{});
  // Registration is global to the process, so the factory is cleared again at the end; this layer
  // refers to a clock that belongs to the fixture.
  RegisterTun(layer);
  auto events = [&] { return layer->journal->events; };
  auto t = basic();
  listener::ReCreateTun(TunSettingsRecord(t), tunnel);
  ASSERT_EQ(layer->tries, 1);
  EXPECT_TRUE(listener::GetTunConf()->Enabled());
  // Only the loopback addresses differ: the running inbound stays.
  t.LoopbackAddress = {*IpAddr::Parse("10.7.0.1")};
  listener::ReCreateTun(TunSettingsRecord(t), tunnel);
  EXPECT_EQ(layer->tries, 1);
  // Another MTU: closed and made again.
  t.MTU = 1500;
  listener::ReCreateTun(TunSettingsRecord(t), tunnel);
  EXPECT_EQ(layer->tries, 2);
  EXPECT_EQ(layer->lastOptions.MTU, 1500u);
  // A failed start leaves the slot empty and the applied settings disabled.
  t.IncludeUIDRange = {"1000"};
  listener::ReCreateTun(TunSettingsRecord(t), tunnel);
  EXPECT_FALSE(listener::GetTunConf()->Enabled());
  const auto e = events();
  // One close comes from the MTU restart. The other comes from the last call: the running inbound
  // is closed even though its replacement then fails on "1000", which has no colon.
  EXPECT_EQ(std::count(e.begin(), e.end(), "close device"), 2);
  listener::Cleanup();
  listener::SetTunFactory(nullptr);
}

// A "tun" entry of the listeners list: its keys (either spelling) become the inbound's settings,
// Listen starts the inbound with the entry's name, Close ends it; bad keys fail the parse.
TEST_F(TunListenerTest, ListenersEntryStartsAnInboundFromItsKeys) {
  auto layer = std::make_shared<FakeLayer>(*clock, std::vector<FakeLayer::Attempt>{});
  RegisterTun(layer);
  testing::LogCapture logs;
  auto entry = listener::ParseListener(YAML::Load(R"(
name: tun-in
type: tun
device: lvt0
stack: system
mtu: 1400
inet4-address: [198.18.0.1/30]
loopback_address: [10.7.0.1]
include-interface: [eth1]
exclude-dst-port-range: ["5000:5001"]
)"));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ((*entry)->Name(), "tun-in");
  // Parsing starts nothing, so there is no address until Listen has run.
  EXPECT_EQ((*entry)->Address(), "");
  ASSERT_TRUE((*entry)->Listen(tunnel));
  EXPECT_EQ((*entry)->Address(),
            "lvt0([198.18.0.1/30],[]), mtu: 1400, auto route: false, auto redir: false, ip stack: System");
  EXPECT_EQ(layer->lastOptions.Name, "lvt0");
  EXPECT_EQ(layer->lastOptions.MTU, 1400u);
  EXPECT_EQ(layer->lastOptions.IncludeInterface, std::vector<std::string>{"eth1"});
  ASSERT_EQ(layer->lastOptions.Loopback4.size(), 1u);
  EXPECT_EQ(layer->lastOptions.Loopback4[0].String(), "10.7.0.1");
  EXPECT_EQ(layer->lastOptions.ExcludeDstPort, (std::vector<Range>{{5000, 5001}}));
  const auto info = logs.Lines(log::LogLevel::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Tun[tun-in] proxy listening at: " + (*entry)->Address()), info.end());
  ASSERT_TRUE((*entry)->Close());
  const auto& e = layer->journal->events;
  EXPECT_NE(std::find(e.begin(), e.end(), "close device"), e.end());

  // The hijack list defaults to every address on port 53.
  auto plain = listener::ParseListener(YAML::Load("{name: t2, type: tun, stack: system, inet4-address: [198.18.0.1/30]}"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Listen(tunnel));
  ASSERT_TRUE(layer->lastHandler);
  EXPECT_TRUE(layer->lastHandler->ShouldHijackDns(*AddrPort::Parse("192.0.2.1:53")));
  EXPECT_FALSE(layer->lastHandler->ShouldHijackDns(*AddrPort::Parse("192.0.2.1:54")));
  (void)(*plain)->Close();

  // Each entry has a single bad value: a malformed prefix, an octet above 255, an unknown stack
  // and an MTU that is no number. They must fail in the parse, before any Listen.
  for (const char* bad : {"{name: t3, type: tun, inet4-address: [not-a-prefix]}",
                          "{name: t4, type: tun, loopback-address: [10.0.0.300]}", "{name: t5, type: tun, stack: warp}",
                          "{name: t6, type: tun, mtu: lots}"}) {
    EXPECT_FALSE(listener::ParseListener(YAML::Load(bad))) << bad;
  }
  listener::SetTunFactory(nullptr);
  listener::SetTunEntryMaker(nullptr);
}

// The Linux layer's refusals that come before any system call.
TEST_F(TunListenerTest, LinuxLayerRefusalsWithoutRetry) {
  struct Case {
    const char* name;
    std::function<void(config::Tun&)> change;
    std::string err;
    std::string warning;
  };
  // Both are refused with EINVAL. Linux interface names hold at most 15 bytes plus a terminating
  // zero, and "averyveryverylongname" has 21.
  const Case cases[] = {
      {"a handed-over descriptor", [](config::Tun& t) { t.FileDescriptor = 5; },
       "configure tun interface: open tun: invalid argument",
       "[TUN] get tun name failed for fd 5, fallback to use tun interface name "},
      {"a name over 15 bytes", [](config::Tun& t) { t.Device = "averyveryverylongname"; },
       "configure tun interface: create tun: invalid argument", ""},
  };
  for (const auto& c : cases) {
    lunvo::testing::LogCapture logs;
    auto t = basic();
    c.change(t);
    auto l = New(t, tunnel, {}, LinuxDeviceLayer());
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().message(), c.err) << c.name;
    EXPECT_TRUE(l.error().HasCode(ErrnoCode(EINVAL))) << c.name;
    auto warnings = logs.Lines(log::LogLevel::Warning);
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.Count(c.warning), 1) << c.name;
    }
    for (const auto& w : warnings) EXPECT_FALSE(w.starts_with("Start Tun interface timeout")) << c.name;
  }
}


// The process's sockets: descriptor number to the socket it names ("socket:[inode]").
std::map<int, std::string> openSockets() {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can be gone between the listing and this read, as the iterator's own is later;
    // such an entry is skipped instead of failing the test.
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().starts_with("socket:")) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

// The sockets of now that were not open in before (same number and socket).
std::map<int, std::string> newSockets(const std::map<int, std::string>& before) {
  std::map<int, std::string> out;
  for (const auto& [fd, name] : openSockets()) {
    auto it = before.find(fd);
    // Descriptor numbers are reused, so the number alone proves nothing: if 7 was socket:[100]
    // before and is socket:[200] now, it counts as new.
    if (it == before.end() || it->second != name) out[fd] = name;
  }
  return out;
}

bool anyStillOpen(const std::map<int, std::string>& sockets) {
  auto now = openSockets();
  for (const auto& [fd, name] : sockets) {
    auto it = now.find(fd);
    // Needs the same number and the same socket, so an unrelated socket that took over a freed
    // number is not mistaken for the monitor's.
    if (it != now.end() && it->second == name) return true;
  }
  return false;
}

// The Linux network monitor's netlink socket lives on the control thread. Closed there, it goes
// in place, before Close returns (a close posted to that thread could only run after Close);
// closed from outside the runtime, Close waits for it; an io thread never waits for it, and it
// goes soon after.
TEST_F(TunListenerTest, LinuxNetworkMonitorClosesItsSocketFromEveryThread) {
  enum class Caller { Control, Io, Outside };
  struct Case {
    const char* name;
    Caller caller;
    // False means the state at return is left unchecked, not that the socket must still be open:
    // the close may already have finished by then.
    bool goneAtReturn;
  };
  const Case cases[] = {
      {"the control thread", Caller::Control, true},
      {"an io thread", Caller::Io, false},
      {"a thread outside the runtime", Caller::Outside, true},
  };
  auto layer = LinuxDeviceLayer();
  for (const auto& c : cases) {
    // Taken before the monitor exists, so that the difference after Start contains its netlink
    // socket.
    auto before = openSockets();
    auto made = layer->NewNetworkUpdateMonitor();
    ASSERT_TRUE(made) << c.name << ": " << made.error().message();
    auto monitor = *made;
    ASSERT_TRUE(monitor->Start()) << c.name;
    auto mine = newSockets(before);
    // With an empty set the checks below would pass without testing anything.
    ASSERT_FALSE(mine.empty()) << c.name;
    std::promise<bool> openAtReturn;
    // Looks on the closing thread right after Close returns. On the control thread, a close that
    // had merely been posted could not have run yet, so the socket would still be found open.
    auto closeAndLook = [&] {
      EXPECT_TRUE(monitor->Close()) << c.name;
      openAtReturn.set_value(anyStillOpen(mine));
    };
    switch (c.caller) {
      case Caller::Control: asio::post(DefaultRuntime().executor(), closeAndLook); break;
      case Caller::Io: asio::post(DefaultRuntime().IoExecutors().front(), closeAndLook); break;
      case Caller::Outside: closeAndLook(); break;
    }
    // Blocks until the closing thread has set the promise, which also keeps the locals that the
    // lambda captured by reference alive while it uses them.
    const bool open = openAtReturn.get_future().get();
    if (c.goneAtReturn) {
      EXPECT_FALSE(open) << c.name;
    }
    // Applies to all three callers: whatever was true at return, the socket has to disappear in
    // the end.
    EXPECT_TRUE(common::base::testing::Eventually([&] { return !anyStillOpen(mine); })) << c.name;
  }
}

}  // namespace
}  // namespace lunvo::listener::tun
