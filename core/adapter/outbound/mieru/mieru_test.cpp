// The mieru outbound's option checks with their exact texts, the client profile built from the
// options, the adapter's address, and the destination handed to the client.
#include "adapter/outbound/mieru/mieru.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/structure.h"
#include "constant/metadata.h"

namespace lunvo::adapter::outbound {
namespace {

namespace mi = transport::mieru;

// Reads a YAML map into the options by their "proxy" tag names. A load that the decoder rejects
// comes back as a failure, so tests can tell it apart from a failed option check.
Result<MieruOption> decode(const std::string& yaml) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  MieruOption o;
  if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
  return o;
}

// Passes every check except the port one: neither port nor port-range is given, so each case that
// should get past that check has to add one.
const std::string kBase = "name: m, server: 1.2.3.4, transport: TCP, username: u, password: p";

// kBase's map with the given keys added or replaced.
std::string merged(const std::string& keys, const std::string& base0 = kBase) {
  // The braces turn the comma-separated list into a YAML flow map; both strings are written
  // without them.
  YAML::Node base = YAML::Load("{" + base0 + "}");
  YAML::Node more = YAML::Load("{" + keys + "}");
  // Assigning by key replaces an existing entry, so "name: ''" overrides the name in kBase instead
  // of producing a duplicate key.
  for (const auto& kv : more) base[kv.first.as<std::string>()] = kv.second;
  YAML::Emitter out;
  // Flow style writes the result as a map in braces, which decode can load again.
  out << YAML::Flow << base;
  return out.c_str();
}

struct CheckCase {
  // Becomes part of the generated test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::string keys;   // the proxy map's keys besides kBase's (which they may override)
  std::string error;  // the check's own text; "" when the options pass
};

class MieruChecks : public ::testing::TestWithParam<CheckCase> {};

// Runs each case through two paths, the bare check and NewMieru, so a change to either the message
// or its wrapping is caught.
TEST_P(MieruChecks, ExactMessage) {
  const auto& c = GetParam();
  auto o = decode(merged(c.keys));
  // Decoding has to succeed even for the bad cases; their errors must come from the option checks
  // and not from the YAML step.
  ASSERT_TRUE(o) << o.error().message();
  auto v = ValidateMieruOption(*o);
  // A passing check is turned into an empty string, so one comparison covers both outcomes.
  EXPECT_EQ(v ? std::string() : v.error().message(), c.error);
  // The constructor wraps the same text twice.
  auto a = NewMieru(*o);
  if (c.error.empty()) {
    EXPECT_TRUE(a) << a.error().message();
  } else {
    ASSERT_FALSE(a);
    // The first prefix is added by NewMieru and the second by BuildMieruClientConfig, with the
    // check's own text left unchanged at the end.
    EXPECT_EQ(a.error().message(), "failed to build mieru client config: failed to validate mieru option: " + c.error);
  }
}

// Most cases break one rule on top of kBase, so the expected text can only come from that check.
// Some sit on the edges: 65536 is one past the highest port, "-5-10" scans as -5 and 10 and so
// fails on its begin port, and 2000-2000 passes because equal ends are allowed. The last two break
// several rules at once to pin the order in which they are reported.
INSTANTIATE_TEST_SUITE_P(
    Mieru, MieruChecks,
    ::testing::Values(
        CheckCase{"ok_port", "port: 443", ""}, CheckCase{"ok_range", "port-range: 2000-3000", ""},
        CheckCase{"no_name", "name: '', port: 1", "name is empty"},
        CheckCase{"no_server", "server: '', port: 1", "server is empty"},
        CheckCase{"no_port", "udp: true", "either port or port-range must be set"},
        CheckCase{"both", "port: 443, port-range: 2000-3000", "port and port-range cannot be set at the same time"},
        CheckCase{"port_high", "port: 65536", "port must be between 1 and 65535"},
        CheckCase{"port_negative", "port: -1", "port must be between 1 and 65535"},
        CheckCase{"range_colon", "port-range: '2000:3000'", "invalid port-range format"},
        CheckCase{"range_word", "port-range: abc", "invalid port-range format"},
        CheckCase{"range_one", "port-range: '2000'", "invalid port-range format"},
        CheckCase{"range_begin_zero", "port-range: 0-10", "begin port must be between 1 and 65535"},
        CheckCase{"range_begin_negative", "port-range: -5-10", "begin port must be between 1 and 65535"},
        CheckCase{"range_end_high", "port-range: 10-70000", "end port must be between 1 and 65535"},
        CheckCase{"range_reversed", "port-range: 3000-2000", "begin port must be less than or equal to end port"},
        CheckCase{"range_single", "port-range: 2000-2000", ""},
        CheckCase{"transport_lower", "port: 1, transport: tcp", "transport must be TCP or UDP"},
        CheckCase{"transport_empty", "port: 1, transport: ''", "transport must be TCP or UDP"},
        CheckCase{"transport_udp", "port: 1, transport: UDP", ""},
        CheckCase{"no_user", "port: 1, username: ''", "username is empty"},
        CheckCase{"no_password", "port: 1, password: ''", "password is empty"},
        CheckCase{"multiplexing", "port: 1, multiplexing: MULTIPLEXING_ON", "invalid multiplexing level: MULTIPLEXING_ON"},
        CheckCase{"multiplexing_lower", "port: 1, multiplexing: multiplexing_high",
                  "invalid multiplexing level: multiplexing_high"},
        CheckCase{"handshake", "port: 1, handshake-mode: HANDSHAKE_FAST", "invalid handshake mode: HANDSHAKE_FAST"},
        CheckCase{"pattern_base64", "port: 1, traffic-pattern: 'a*b='",
                  "failed to decode traffic pattern \"a*b=\": illegal base64 data at input byte 1"},
        CheckCase{"pattern_protobuf", "port: 1, traffic-pattern: 'CA=='",
                  "failed to decode traffic pattern \"CA==\": invalid protobuf message: truncated varint"},
        // tcp_fragment { enable: true, max_sleep_ms: 500 }
        CheckCase{"pattern_invalid", "port: 1, traffic-pattern: 'GgUIARD0Aw=='",
                  "invalid traffic pattern \"GgUIARD0Aw==\": TCP fragment max sleep 500 is out of range [0, 100]"},
        CheckCase{"pattern_ok", "port: 1, traffic-pattern: 'CAEQAQ=='", ""},
        // The checks run in order: the first failing one is reported.
        CheckCase{"order", "name: '', server: '', transport: x", "name is empty"},
        CheckCase{"order_port_before_transport", "port: 0, transport: x", "either port or port-range must be set"}),
    [](const auto& i) { return i.param.name; });

// One set of options with the profile and the adapter address expected from it.
struct ProfileCase {
  std::string name;
  std::string keys;
  mi::ServerEndpoint endpoint;
  // nullopt stands for an option that was left out, while Default stands for one that was named
  // explicitly; the profile keeps the two apart. The same holds for the handshake.
  std::optional<mi::MultiplexingLevel> multiplexing;
  std::optional<mi::HandshakeMode> handshake;
  std::string addr;  // the adapter's address
};

class MieruProfile : public ::testing::TestWithParam<ProfileCase> {};

// Checks the profile from BuildMieruClientConfig first, then that NewMieru stores an equal one in
// its client.
TEST_P(MieruProfile, BuiltFromOptions) {
  const auto& c = GetParam();
  // Replaces kBase with a map that has no server, so each case supplies its own server and port
  // along with any overrides.
  auto o = decode(merged(c.keys, "name: prof, transport: TCP, username: alice, password: secret"));
  ASSERT_TRUE(o) << o.error().message();
  auto p = BuildMieruClientConfig(*o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->profile_name, "prof");
  EXPECT_EQ(p->user_name, "alice");
  EXPECT_EQ(p->password, "secret");
  ASSERT_EQ(p->servers.size(), 1u);
  // Compares the whole endpoint at once, which also proves that the unused address form and the
  // unused port form are empty.
  EXPECT_EQ(p->servers[0], c.endpoint);
  EXPECT_EQ(p->multiplexing, c.multiplexing);
  EXPECT_EQ(p->handshake_mode, c.handshake);
  auto a = NewMieru(*o);
  ASSERT_TRUE(a) << a.error().message();
  // For a port range this address carries the begin port only, whereas the endpoint above keeps
  // the full range.
  EXPECT_EQ((*a)->Addr(), c.addr);
  EXPECT_EQ((*a)->Type(), constant::AdapterType::Mieru);
  EXPECT_TRUE((*a)->SupportUOT());
  // Built, stored, not started.
  EXPECT_FALSE((*a)->LibraryClient().IsRunning());
  // The client can hand back its config before it has ever started; ensureClientIsRunning depends
  // on this when it adds the dialers on the first dial.
  auto stored = (*a)->LibraryClient().Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->profile, *p);
}

// Builds an endpoint with exactly one port binding. Pass either ip or domain and leave the other
// empty; likewise pass nullopt as the port when a range is given.
mi::ServerEndpoint ep(std::string ip, std::string domain, std::optional<int32_t> port, std::string range,
                      mi::TransportProtocol t) {
  return mi::ServerEndpoint{std::move(ip), std::move(domain), {mi::PortBinding{port, std::move(range), t}}};
}

// The cases cover an IPv4, an IPv6 and a domain server. In ipv6_range the address is bracketed and
// takes the first port, so 2000-3000 gives [2001:db8::1]:2000. The remaining cases set both levels
// by name, including the explicit defaults.
INSTANTIATE_TEST_SUITE_P(
    Mieru, MieruProfile,
    ::testing::Values(
        ProfileCase{"ipv4_port", "server: 10.0.0.1, port: 443", ep("10.0.0.1", "", 443, "", mi::TransportProtocol::TCP),
                    std::nullopt, std::nullopt, "10.0.0.1:443"},
        ProfileCase{"ipv6_range", "server: '2001:db8::1', port-range: 2000-3000",
                    ep("2001:db8::1", "", std::nullopt, "2000-3000", mi::TransportProtocol::TCP), std::nullopt,
                    std::nullopt, "[2001:db8::1]:2000"},
        ProfileCase{"domain_udp", "server: m.example, port: 8964, transport: UDP",
                    ep("", "m.example", 8964, "", mi::TransportProtocol::UDP), std::nullopt, std::nullopt,
                    "m.example:8964"},
        ProfileCase{"levels", "server: m.example, port: 1, multiplexing: MULTIPLEXING_HIGH, handshake-mode: HANDSHAKE_NO_WAIT",
                    ep("", "m.example", 1, "", mi::TransportProtocol::TCP), mi::MultiplexingLevel::High,
                    mi::HandshakeMode::NoWait, "m.example:1"},
        ProfileCase{"level_defaults", "server: m.example, port: 1, multiplexing: MULTIPLEXING_DEFAULT, handshake-mode: HANDSHAKE_DEFAULT",
                    ep("", "m.example", 1, "", mi::TransportProtocol::TCP), mi::MultiplexingLevel::Default,
                    mi::HandshakeMode::Default, "m.example:1"},
        ProfileCase{"level_off_standard", "server: m.example, port: 1, multiplexing: MULTIPLEXING_OFF, handshake-mode: HANDSHAKE_STANDARD",
                    ep("", "m.example", 1, "", mi::TransportProtocol::TCP), mi::MultiplexingLevel::Off,
                    mi::HandshakeMode::Standard, "m.example:1"}),
    [](const auto& i) { return i.param.name; });

// Pins the numbers behind the names. The adapter casts a table index to the enum, so a name moved
// in either table, or a renumbered enum, fails here.
TEST(MieruProfile, LevelValuesFollowTheOptionOrder) {
  const std::vector<std::pair<std::string, int>> levels = {{"MULTIPLEXING_DEFAULT", 0}, {"MULTIPLEXING_OFF", 1},
                                                           {"MULTIPLEXING_LOW", 2},     {"MULTIPLEXING_MIDDLE", 3},
                                                           {"MULTIPLEXING_HIGH", 4}};
  for (const auto& [name, v] : levels) {
    // The keys are appended directly, without merged, because none of them repeats a key of kBase.
    auto o = decode("{" + kBase + ", port: 1, multiplexing: " + name + "}");
    auto p = BuildMieruClientConfig(*o);
    // Tests the result and then the optional inside it, as both are dereferenced on the next line.
    ASSERT_TRUE(p && p->multiplexing) << name;
    EXPECT_EQ(int(*p->multiplexing), v) << name;
  }
  const std::vector<std::pair<std::string, int>> modes = {
      {"HANDSHAKE_DEFAULT", 0}, {"HANDSHAKE_STANDARD", 1}, {"HANDSHAKE_NO_WAIT", 2}};
  for (const auto& [name, v] : modes) {
    auto o = decode("{" + kBase + ", port: 1, handshake-mode: " + name + "}");
    auto p = BuildMieruClientConfig(*o);
    ASSERT_TRUE(p && p->handshake_mode) << name;
    EXPECT_EQ(int(*p->handshake_mode), v) << name;
  }
  // The protocol values are fixed too; they start at 1, with UDP before TCP.
  EXPECT_EQ(int(mi::TransportProtocol::UDP), 1);
  EXPECT_EQ(int(mi::TransportProtocol::TCP), 2);
  // A decoded traffic pattern rides in the profile.
  auto o = decode("{" + kBase + ", port: 1, traffic-pattern: 'CAEQAQ=='}");
  auto p = BuildMieruClientConfig(*o);
  ASSERT_TRUE(p && p->traffic_pattern);
  // Shows that the pattern's decoded fields reach the profile, and not merely that the option was
  // accepted.
  EXPECT_EQ(p->traffic_pattern->seed, 1);
  EXPECT_TRUE(p->traffic_pattern->unlock_all);
}

// The scanner is tested apart from the port limits, so negative numbers succeed here and are
// turned down later by ValidateMieruOption. In "-3-4" the first '-' is a sign and the second the
// separator. "10-20x" is read up to the 20. "10" fails for want of a separator, and "1-" because
// no digit follows it.
TEST(MieruPortRange, ScansTwoNumbers) {
  const std::vector<std::tuple<std::string, int64_t, int64_t, bool>> cases = {
      {"1-2", 1, 2, true}, {"-3-4", -3, 4, true}, {"10-20x", 10, 20, true}, {"10--20", 10, -20, true},
      {"10", 0, 0, false}, {"a-1", 0, 0, false}, {"1:2", 0, 0, false},    {"1-", 0, 0, false},
  };
  for (const auto& [in, b, e, ok] : cases) {
    auto r = BeginAndEndPortFromPortRange(in);
    ASSERT_EQ(bool(r), ok) << in;
    // On failure there is no pair to compare, so the zeros in the failing rows are only fillers.
    if (ok) {
      EXPECT_EQ(*r, std::pair(b, e)) << in;
    }
  }
}

// Covers the choice between name and address and the text given for each network value.
TEST(MieruDestination, FromMetadata) {
  struct Case {
    std::string name;
    // Changes a fresh Metadata, so a case states only what matters to it. Those that leave NetWork
    // alone expect "tcp" and thereby rely on the default value.
    std::function<void(constant::Metadata&)> fill;
    std::string fqdn;
    std::vector<uint8_t> ip;
    std::string network;
  };
  // The host case sets both a name and an address and expects the ip to stay empty, since the name
  // wins. The invalid case casts 7, which matches none of the handled values, to reach the default
  // branch.
  const std::vector<Case> cases = {
      {"host", [](auto& m) { m.Host = "a.example", m.DstIP = *IpAddr::Parse("1.2.3.4"); }, "a.example", {}, "tcp"},
      {"ipv4", [](auto& m) { m.DstIP = *IpAddr::Parse("1.2.3.4"); }, "", {1, 2, 3, 4}, "tcp"},
      {"ipv6_udp",
       [](auto& m) {
         m.DstIP = *IpAddr::Parse("2001:db8::2");
         m.NetWork = constant::NetWork::UDP;
       },
       "",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
       "udp"},
      {"all", [](auto& m) { m.Host = "x", m.NetWork = constant::NetWork::All; }, "x", {}, "all"},
      {"invalid", [](auto& m) { m.Host = "x", m.NetWork = constant::NetWork(7); }, "x", {}, "invalid"},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.DstPort = 8443;
    c.fill(m);
    const auto s = MetadataToMieruNetAddrSpec(m);
    EXPECT_EQ(s.fqdn, c.fqdn) << c.name;
    // The bytes are in network order, 4 for IPv4 and 16 for IPv6.
    EXPECT_EQ(s.ip, c.ip) << c.name;
    EXPECT_EQ(s.port, 8443) << c.name;
    EXPECT_EQ(s.network, c.network) << c.name;
  }
}

// Goes through the general proxy parser to check that the registered kind is found by its type key
// and builds a working adapter.
TEST(MieruKind, ParsedFromAProxyMap) {
  // Has to come before ParseProxy, which otherwise would not know the "mieru" type.
  RegisterMieru();
  auto p = ParseProxy(YAML::Load("{type: mieru, " + kBase + ", port-range: 2000-3000}"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Addr(), "1.2.3.4:2000");
  // Both port forms are set, so the check fails inside the factory. The expected text shows that
  // neither the factory nor the parser adds a prefix of its own.
  auto bad = ParseProxy(YAML::Load("{type: mieru, " + kBase + ", port: 443, port-range: 2000-3000}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to build mieru client config: failed to validate mieru option: port and "
                                   "port-range cannot be set at the same time");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
