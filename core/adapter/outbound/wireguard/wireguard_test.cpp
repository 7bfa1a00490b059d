/*
 * Tests option decoding, construction errors, the generated configuration text, and the start and
 * refresh sequence. FakeEngine records what the configuration sends it and Names answers lookups
 * from a table, so no real device is involved. Most tests take the valid record from base(),
 * change a few fields, build a configuration, attach a fake engine and drive the coroutines
 * through run(). The refresh test also replaces the clock, so intervals pass without waiting.
 */
#include "adapter/outbound/wireguard/wireguard.h"

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "common/base/base64.h"

namespace lunvo::adapter::outbound {
namespace {

// Each key is 32 copies of its own byte, so a mix-up of private, public and pre-shared key shows
// in the expected text.
const std::string kPriv = EncodeBase64(std::string(32, '\x01'));
const std::string kPub = EncodeBase64(std::string(32, '\x02'));
const std::string kPsk = EncodeBase64(std::string(32, '\x03'));
// Builds the expected digits without the code under test: '\x02' gives "02" repeated 32 times, 64
// digits in all.
std::string hexOf(char c) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", uint8_t(c));
  return s;
}

// The smallest record the tests build on: one top-level peer and one IPv4 address. The server is a
// literal address, so cases that keep it need no resolver.
WireGuardOption base() {
  WireGuardOption o;
  o.Name = "wg";
  o.Server = "192.0.2.7";
  o.Port = 51820;
  o.PrivateKey = kPriv;
  o.PublicKey = kPub;
  o.Ip = "10.0.0.2";
  return o;
}

struct FakeEngine : WireGuardEngine {
  std::vector<std::string> texts;
  // Stays empty until SetConnectAddr is called, which lets a test tell an unconnected bind from a
  // connected one.
  std::optional<AddrPort> connect;
  std::map<AddrPort, std::array<uint8_t, 3>> reserved;
  bool fail = false, closed = false;
  Result<> IpcSet(std::string_view t) override {
    // Recorded before the failure test, so a refused text counts as an attempt too.
    texts.emplace_back(t);
    if (fail) return Fail("engine refused");
    return {};
  }
  void Close() override { closed = true; }
  void SetConnectAddr(const AddrPort& ap) override { connect = ap; }
  void SetReserved(const AddrPort& ap, std::array<uint8_t, 3> b) override { reserved[ap] = b; }
  void ClearReserved() override { reserved.clear(); }
};

// Names resolve through a table the test changes.
struct Names {
  std::map<std::string, std::string> table;
  int lookups = 0;
  // The returned function keeps a pointer to this object, so Names must outlive every lookup made
  // through it.
  WireGuardConfig::Resolver resolver() {
    return [this](Context, std::string host, uint16_t port) -> Task<Result<AddrPort>> {
      // The coroutine is a lambda without captures that takes everything as parameters. Parameters
      // are copied into the coroutine frame, whereas captures would live in a closure object that
      // may be gone when the coroutine resumes.
      return [](Names* n, std::string host, uint16_t port) -> Task<Result<AddrPort>> {
        // Counted before the table is searched, so failed lookups are included.
        ++n->lookups;
        auto it = n->table.find(host);
        if (it == n->table.end()) co_return Fail("no such host");
        co_return AddrPort(*IpAddr::Parse(it->second), port);
      }(this, std::move(host), port);
    };
  }
};

// Lets an ordinary test body call the coroutines and use their results directly.
template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

// Follows one record from YAML through the decoder into NewWireGuardConfig, with reserved bytes at
// the top level and in a peer so that the two cannot be confused.
TEST(WireGuardOptionChecks, DecodesFromAProxyMap) {
  common::structure::Decoder d({.Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  const auto n = YAML::Load(
      "{name: w, server: 192.0.2.7, port: 51820, private-key: " + kPriv + ", public-key: " + kPub +
      ", ip: 10.0.0.2, ipv6: fd00::2, reserved: [1, 2, 3], mtu: 1280, udp: true, persistent-keepalive: 25,"
      " refresh-server-ip-interval: 60, dns: [1.1.1.1], remote-dns-resolve: true,"
      " amnezia-wg-option: {jc: 4, jmin: 40, jmax: 70, h1: '1', i1: '<b 0x01>', itime: 120},"
      " peers: [{server: 192.0.2.1, port: 1, public-key: " + kPub + ", allowed-ips: ['10.1.0.0/16'], reserved: [4, 5, 6]}]}");
  WireGuardOption o;
  auto r = d.Decode(n, &o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(o.Reserved, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(o.MTU, 1280);
  EXPECT_EQ(o.PersistentKeepalive, 25);
  EXPECT_EQ(o.RefreshServerIPInterval, 60);
  ASSERT_TRUE(o.AmneziaWG);
  EXPECT_EQ(o.AmneziaWG->JC, 4);
  EXPECT_EQ(o.AmneziaWG->I1, "<b 0x01>");
  EXPECT_EQ(o.AmneziaWG->Itime, 120);
  ASSERT_EQ(o.Peers.size(), 1u);
  EXPECT_EQ(o.Peers[0].Reserved, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(o.Peers[0].AllowedIPs, (std::vector<std::string>{"10.1.0.0/16"}));
  // The decoded record must also pass the construction checks, Base64 keys included.
  auto w = NewWireGuardConfig(o);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->Mtu(), 1280);
  EXPECT_TRUE((*w)->Amnezia());
  // The default comes from the top level, although the listed peer has its own 4, 5, 6.
  EXPECT_EQ((*w)->DefaultReserved(), (std::array<uint8_t, 3>{1, 2, 3}));

  WireGuardOption plain;
  ASSERT_TRUE(d.Decode(YAML::Load("{name: w, private-key: " + kPriv + "}"), &plain));
  EXPECT_FALSE(plain.AmneziaWG) << "absent means plain WireGuard";
}

// Each case spoils the valid record in one way and names the start of the expected message. Only
// the start is compared, because the rest can hold details such as a byte offset or the offending
// value.
TEST(WireGuardOptionChecks, ConstructionErrors) {
  struct Case {
    const char* name;
    void (*edit)(WireGuardOption&);
    const char* want;  // message prefix
  } cases[] = {
      {"top-level reserved", [](WireGuardOption& o) { o.Reserved = {1, 2}; },
       "invalid reserved value, required 3 bytes, got 2"},
      {"private key", [](WireGuardOption& o) { o.PrivateKey = "!!"; }, "decode private key: "},
      {"peer public key", [](WireGuardOption& o) { o.PublicKey = "x"; }, "decode peer public key: "},
      {"peer psk", [](WireGuardOption& o) { o.PreSharedKey = "%%%%"; }, "decode pre shared key: "},
      {"bad ip", [](WireGuardOption& o) { o.Ip = "10.0.0.300"; }, "ip address parse error: "},
      {"bad ipv6", [](WireGuardOption& o) { o.Ipv6 = "fd00::g"; }, "ipv6 address parse error: "},
      {"no local address", [](WireGuardOption& o) { o.Ip.clear(); }, "missing local address"},
      {"peers: public key of peer 1",
       [](WireGuardOption& o) {
         // Peer 0 is valid, so the index in the message must come from the failing entry, counted
         // from zero.
         o.Peers = {{"192.0.2.1", 1, kPub, "", {}, {"10.0.0.0/8"}}, {"192.0.2.2", 2, "?", "", {}, {"10.0.0.0/8"}}};
       },
       "decode public key for peer 1: "},
      {"peers: psk", [](WireGuardOption& o) { o.Peers = {{"192.0.2.1", 1, kPub, "#", {}, {"10.0.0.0/8"}}}; },
       "decode pre shared key for peer 0: "},
      {"peers: allowed ips required", [](WireGuardOption& o) { o.Peers = {{"192.0.2.1", 1, kPub, "", {}, {}}}; },
       "missing allowed_ips for peer 0"},
      {"peers: reserved of peer 1",
       [](WireGuardOption& o) {
         // One reserved byte is neither unset nor complete. The other fields of peer 1 are valid,
         // so only the length can fail.
         o.Peers = {{"192.0.2.1", 1, kPub, "", {}, {"10.0.0.0/8"}}, {"192.0.2.2", 2, kPub, "", {1}, {"::/0"}}};
       },
       "invalid reserved value for peer 1, required 3 bytes, got 1"},
      // Values that would add keys to the configuration text, and allowed IPs that are no prefix.
      {"allowed ip with a line break",
       [](WireGuardOption& o) { o.Peers = {{"192.0.2.1", 1, kPub, "", {}, {"10.0.0.0/8\nendpoint=1.2.3.4:1"}}}; },
       "invalid allowed-ips entry for peer 0"},
      {"allowed ip with '='", [](WireGuardOption& o) { o.Peers = {{"192.0.2.1", 1, kPub, "", {}, {"a=b"}}}; },
       "invalid allowed-ips entry for peer 0"},
      {"allowed ip not a prefix", [](WireGuardOption& o) { o.Peers = {{"192.0.2.1", 1, kPub, "", {}, {"10.0.0.1"}}}; },
       "invalid allowed-ips entry for peer 0"},
      {"amnezia text with a line break",
       [](WireGuardOption& o) {
         o.AmneziaWG.emplace();
         // Copied verbatim, this value would put private_key=00 on a line of its own.
         o.AmneziaWG->I1 = "<b 0x01>\nprivate_key=00";
       },
       "invalid amnezia-wg-option i1"},
      {"amnezia text with carriage return",
       [](WireGuardOption& o) {
         o.AmneziaWG.emplace();
         // A carriage return alone is enough for rejection, even without a line feed.
         o.AmneziaWG->H2 = "5\r";
       },
       "invalid amnezia-wg-option h2"},
      {"amnezia text with '='",
       [](WireGuardOption& o) {
         o.AmneziaWG.emplace();
         o.AmneziaWG->J3 = "a=b";
       },
       "invalid amnezia-wg-option j3"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one edit from leaking into the next.
    auto o = base();
    c.edit(o);
    auto w = NewWireGuardConfig(o);
    ASSERT_FALSE(w) << c.name;
    EXPECT_TRUE(w.error().message().starts_with(c.want)) << c.name << ": " << w.error().message();
  }
  // The unedited record must be accepted, which shows that the failures above come from the edits.
  auto ok = NewWireGuardConfig(base());
  ASSERT_TRUE(ok) << ok.error().message();
  // An MTU of 0 means unset and reads back as 1408.
  EXPECT_EQ((*ok)->Mtu(), 1408);
  ASSERT_EQ((*ok)->LocalPrefixes().size(), 1u);
  EXPECT_EQ((*ok)->LocalPrefixes()[0].String(), "10.0.0.2/32");
}

// Compares whole texts, so the order of lines and the absence of unset keys are tested along with
// the values.
TEST(WireGuardIpcConf, Texts) {
  const std::string priv = "private_key=" + hexOf('\x01') + "\n";
  const std::string pub = "public_key=" + hexOf('\x02') + "\n";
  const std::string psk = "preshared_key=" + hexOf('\x03') + "\n";
  struct Case {
    const char* name;
    void (*edit)(WireGuardOption&);
    bool update_only;
    std::string want;
  } cases[] = {
      {"single peer, IPv4, keep-alive",
       [](WireGuardOption& o) { o.PersistentKeepalive = 25; }, false,
       priv + pub + "endpoint=192.0.2.7:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n"},
      {"IPv6 only", [](WireGuardOption& o) { o.Ip.clear(), o.Ipv6 = "fd00::2"; }, false,
       priv + pub + "endpoint=192.0.2.7:51820\nallowed_ip=::/0\n"},
      {"both families, psk, IPv6 server",
       [](WireGuardOption& o) {
         // The given length of 64 is kept for the local prefix, but the peer's allowed_ip is still
         // the catch-all ::/0.
         o.Ipv6 = "fd00::2/64";
         o.PreSharedKey = kPsk;
         o.Server = "2001:db8::7";
       },
       false, priv + pub + "endpoint=[2001:db8::7]:51820\n" + psk + "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"first update-only", [](WireGuardOption&) {}, true, pub + "update_only=true\nendpoint=192.0.2.7:51820\n"},
      {"peers",
       [](WireGuardOption& o) {
         // The first peer has a pre-shared key and the second has none, so only the first section
         // has that line. The second server is an IPv4-mapped address and must appear as plain
         // 192.0.2.2.
         o.Peers = {{"192.0.2.1", 1000, kPub, kPsk, {}, {"10.1.0.0/16", "fd01::/64"}},
                    {"::ffff:192.0.2.2", 2000, kPub, "", {1, 2, 3}, {"10.2.0.0/16"}}};
         // Set once for the outbound, yet expected in both peer sections.
         o.PersistentKeepalive = 5;
       },
       false,
       priv + pub + "endpoint=192.0.2.1:1000\n" + psk +
           "allowed_ip=10.1.0.0/16\nallowed_ip=fd01::/64\npersistent_keepalive_interval=5\n" + pub +
           "endpoint=192.0.2.2:2000\nallowed_ip=10.2.0.0/16\npersistent_keepalive_interval=5\n"},
      {"amnezia lines, zeros left out",
       [](WireGuardOption& o) {
         o.AmneziaWG.emplace();
         auto& a = *o.AmneziaWG;
         // S1 is set to zero and S3 is left at zero; neither may appear, so s2 follows directly
         // after jmax.
         a.JC = 4, a.JMin = 40, a.JMax = 70, a.S1 = 0, a.S2 = 18, a.S4 = 8;
         a.H1 = "1", a.H4 = "400-500", a.I1 = "<b 0x01><r 4>", a.J2 = "<t>", a.Itime = 60;
       },
       false,
       priv + "jc=4\njmin=40\njmax=70\ns2=18\ns4=8\nh1=1\nh4=400-500\ni1=<b 0x01><r 4>\nj2=<t>\nitime=60\n" + pub +
           "endpoint=192.0.2.7:51820\nallowed_ip=0.0.0.0/0\n"},
  };
  for (const auto& c : cases) {
    auto o = base();
    c.edit(o);
    // A new configuration starts with an empty address map. That is why the "first update-only"
    // case writes the peer and does not return an empty text.
    auto w = NewWireGuardConfig(o);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    auto engine = std::make_shared<FakeEngine>();
    (*w)->Attach(engine, nullptr);
    // GenIpcConf is called without Init, so the text is inspected directly and never sent to the
    // engine.
    auto text = run((*w)->GenIpcConf(Context::Background(), c.update_only));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

// The connect address and reserved bytes reach the engine as a side effect of building the text,
// so GenIpcConf alone is enough here.
TEST(WireGuardIpcConf, BindSettingsFollowPeers) {
  auto o = base();
  o.Peers = {{"192.0.2.1", 1000, kPub, "", {9, 8, 7}, {"10.1.0.0/16"}}};
  auto one = NewWireGuardConfig(o);
  ASSERT_TRUE(one);
  auto e1 = std::make_shared<FakeEngine>();
  (*one)->Attach(e1, nullptr);
  ASSERT_TRUE(run((*one)->GenIpcConf(Context::Background(), false)));
  EXPECT_TRUE((*one)->Connected());
  ASSERT_TRUE(e1->connect);
  EXPECT_EQ(e1->connect->String(), "192.0.2.1:1000");
  // If the entry were missing, operator[] would insert three zero bytes and the comparison would
  // still fail.
  EXPECT_EQ((e1->reserved[*AddrPort::Parse("192.0.2.1:1000")]), (std::array<uint8_t, 3>{9, 8, 7}));

  // The first configuration holds its own copy of the options, so adding a peer here affects only
  // the second.
  o.Peers.push_back({"192.0.2.2", 2000, kPub, "", {}, {"10.2.0.0/16"}});
  auto two = NewWireGuardConfig(o);
  ASSERT_TRUE(two);
  auto e2 = std::make_shared<FakeEngine>();
  (*two)->Attach(e2, nullptr);
  ASSERT_TRUE(run((*two)->GenIpcConf(Context::Background(), false)));
  EXPECT_FALSE((*two)->Connected());
  EXPECT_FALSE(e2->connect) << "two peers leave the bind unconnected";
}

// Walks one configuration through a failed start, a retry, a call within the interval, a refresh
// without change and a refresh with a new address. Each step depends on the state left by the one
// before.
TEST(WireGuardStart, DomainResolvedAtStartRetriedAndRefreshed) {
  auto o = base();
  // Not a literal address, so Resolve has to go through the attached resolver.
  o.Server = "wg.example";
  o.RefreshServerIPInterval = 30;
  auto w = NewWireGuardConfig(o);
  ASSERT_TRUE(w);
  auto engine = std::make_shared<FakeEngine>();
  Names names;
  int stack_starts = 0;
  (*w)->Attach(engine, [&] { return ++stack_starts, Result<>{}; }, names.resolver());
  // The configuration reads this variable by reference, so adding to it moves time for the
  // refresh.
  auto clock = std::chrono::steady_clock::now();
  (*w)->now = [&] { return clock; };
  EXPECT_EQ(names.lookups, 0) << "nothing resolved at construction";

  // A failed lookup fails this start and is not remembered.
  auto r1 = run((*w)->Init(Context::Background()));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().message().starts_with("resolve endpoint domain: ")) << r1.error().message();
  names.table["wg.example"] = "192.0.2.50";
  ASSERT_TRUE(run((*w)->Init(Context::Background())));
  // One text, not two: the start stamps the time, so the refresh in the same Init finds the
  // interval not yet over.
  ASSERT_EQ(engine->texts.size(), 1u);
  EXPECT_NE(engine->texts[0].find("endpoint=192.0.2.50:51820\n"), std::string::npos);
  EXPECT_EQ(stack_starts, 1);
  EXPECT_EQ(engine->connect->String(), "192.0.2.50:51820");

  // Within the interval nothing is refreshed; past it an unchanged address sends an empty text.
  clock += std::chrono::seconds(10);
  ASSERT_TRUE(run((*w)->Init(Context::Background())));
  EXPECT_EQ(engine->texts.size(), 1u);
  // Now 41 seconds after the start, past the interval of 30.
  clock += std::chrono::seconds(31);
  ASSERT_TRUE(run((*w)->Init(Context::Background())));
  ASSERT_EQ(engine->texts.size(), 2u);
  EXPECT_EQ(engine->texts[1], "");
  // The address changed: only the peer's key, update_only and the new endpoint.
  names.table["wg.example"] = "192.0.2.51";
  // Another 31 seconds are enough because the empty text also renewed the time stamp.
  clock += std::chrono::seconds(31);
  ASSERT_TRUE(run((*w)->Init(Context::Background())));
  ASSERT_EQ(engine->texts.size(), 3u);
  EXPECT_EQ(engine->texts[2], "public_key=" + hexOf('\x02') + "\nupdate_only=true\nendpoint=192.0.2.51:51820\n");
  EXPECT_EQ(stack_starts, 1) << "started once";
  (*w)->Close();
  EXPECT_TRUE(engine->closed);
}

// Contrast with the failed lookup above: once the engine refuses the text, the error is kept for
// good.
TEST(WireGuardStart, EngineFailureIsSticky) {
  auto w = NewWireGuardConfig(base());
  ASSERT_TRUE(w);
  auto engine = std::make_shared<FakeEngine>();
  engine->fail = true;
  (*w)->Attach(engine, nullptr);
  auto r1 = run((*w)->Init(Context::Background()));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "setup wireguard: engine refused");
  // The engine would now accept a text, so the second failure can only be the stored error.
  engine->fail = false;
  auto r2 = run((*w)->Init(Context::Background()));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "setup wireguard: engine refused");
  // The refused text was recorded, so a count of one proves that the second Init never reached
  // IpcSet.
  EXPECT_EQ(engine->texts.size(), 1u) << "no second attempt";
}

}  // namespace
}  // namespace lunvo::adapter::outbound
