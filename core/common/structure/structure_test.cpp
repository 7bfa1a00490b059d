#include "common/structure/structure.h"

#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/structure/decode_case.h"

// Fixture records live in a named namespace: their descriptions and text hooks are found by
// ADL, and their names show in messages as structure_fixture::Name.
namespace lunvo::structure_fixture {

enum class Prefer : std::uint8_t { Dual, IPv4, IPv6 };
// A failed parse leaves the value unchanged, as the engine's enumerations do.
inline Result<void> UnmarshalText(Prefer& p, std::string_view text) {
  if (text == "ipv4" || text == "1") {
    p = Prefer::IPv4;
  } else if (text == "ipv6") {
    p = Prefer::IPv6;
  } else {
    return Fail("invalid mode");
  }
  return {};
}

enum class Level : std::int16_t { Low = 1, High = 2 };  // no hook: read as its base integer

// A record with a text hook: "host:port" as a text, or a map of its members.
struct Endpoint {
  std::string Host;
  std::uint16_t Port = 0;
  Result<void> UnmarshalText(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Fail("missing port");
    Host = text.substr(0, colon);
    Port = static_cast<std::uint16_t>(std::stoi(std::string(text.substr(colon + 1))));
    return {};
  }
};
LUNVO_DESCRIBE(Endpoint, "proxy", LUNVO_FIELD(Host, "host"), LUNVO_FIELD(Port, "port"))

struct Common {
  bool TFO = false;
  std::string Interface;
  Prefer IPVersion = Prefer::Dual;
  std::string ProviderName = "set-by-caller";
};
LUNVO_DESCRIBE(Common, "proxy",
    LUNVO_FIELD(TFO, "tfo,omitempty"), LUNVO_FIELD(Interface, "interface-name,omitempty"),
    LUNVO_FIELD(IPVersion, "ip-version,omitempty"), LUNVO_FIELD(ProviderName, "-"))

struct WsOpts {
  std::string Path;
  std::map<std::string, std::string> Headers;
};
LUNVO_DESCRIBE(WsOpts, "proxy", LUNVO_FIELD(Path, "path"), LUNVO_FIELD(Headers, "headers,omitempty"))

struct Proxy : Common {
  std::string Name;
  std::string Server;
  std::uint16_t Port = 0;
  std::optional<bool> UDP;
  bool SkipCertVerify = false;
  std::vector<std::string> ALPN;
  std::vector<std::uint16_t> Ports;
  std::optional<WsOpts> WSOpts;
  std::map<std::string, std::int32_t> Weights;
  std::map<std::int32_t, std::string> Ids;
  std::vector<std::map<std::string, YAML::Node>> Payload;
  std::unique_ptr<Endpoint> Via;
  Level Lvl = Level::Low;
  std::string Plain;
};
LUNVO_DESCRIBE(Proxy, "proxy",
    LUNVO_EMBED(Common),
    LUNVO_FIELD(Name, "name"),
    LUNVO_FIELD(Server, "server"),
    LUNVO_FIELD(Port, "port"),
    LUNVO_FIELD(UDP, "udp,omitempty"),
    LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
    LUNVO_FIELD(ALPN, "alpn,omitempty"),
    LUNVO_FIELD(Ports, "ports,omitempty"),
    LUNVO_FIELD(WSOpts, "ws-opts,omitempty"),
    LUNVO_FIELD(Weights, "weights,omitempty"),
    LUNVO_FIELD(Ids, "ids,omitempty"),
    LUNVO_FIELD(Payload, "payload,omitempty"),
    LUNVO_FIELD(Via, "via,omitempty"),
    LUNVO_FIELD(Lvl, "level,omitempty"),
    LUNVO_FIELD(Plain, ",omitempty"))

// Squash, remain, read-only and unsupported members.
struct Health {
  bool Enable = false;
  std::string URL;
};
LUNVO_DESCRIBE(Health, "provider obfs", LUNVO_FIELD(Enable, "enable"), LUNVO_FIELD(URL, "url,omitempty"))

struct Provider {
  std::string Type;
  Health Check;
  std::int32_t Number = 0;
  const std::string Locked = "locked";
  std::map<std::string, YAML::Node> Rest;
};
LUNVO_DESCRIBE(Provider, "provider",
    LUNVO_FIELD(Type, "type"), LUNVO_FIELD(Check, ",squash"), LUNVO_FIELD(Number, "number,omitempty"),
    LUNVO_FIELD(Locked, "locked"), LUNVO_FIELD(Rest, ",remain"))

struct SquashRef {
  std::optional<Health> Extra;
  std::int32_t Number = 0;
};
LUNVO_DESCRIBE(SquashRef, "provider", LUNVO_FIELD(Extra, "extra,omitempty,squash"),
    LUNVO_FIELD(Number, "number,omitempty"))

struct BadSquash {
  std::int32_t Number = 0;
};
LUNVO_DESCRIBE(BadSquash, "provider", LUNVO_FIELD(Number, "number,squash"))

struct Tls {
  bool SkipCertVerify = false;
  std::string SNI;
};
LUNVO_DESCRIBE(Tls, "proxy", LUNVO_FIELD(SkipCertVerify, "skip-cert-verify"), LUNVO_FIELD(SNI, "server_name"))

struct Odd {
  std::array<std::int32_t, 2> Pair{};
  long double Wide = 0;
};
LUNVO_DESCRIBE(Odd, "proxy", LUNVO_FIELD(Pair, "pair,omitempty"), LUNVO_FIELD(Wide, "wide,omitempty"))

}  // namespace lunvo::structure_fixture

namespace lunvo::common::structure {
namespace {

using namespace lunvo::structure_fixture;

using testing_rows::Case;
using testing_rows::proxyDecoder;
using testing_rows::runCase;

// The required keys of Proxy, so rows only write what they are about.
const std::string kBase = "name: p, server: s, port: 1";

const std::vector<Case<Proxy>> kProxyCases = {
    {"empty_map_lists_required_sorted", "{}", "'' has unset fields: name, port, server"},
    {"null_map_counts_as_empty", "~", "'' has unset fields: name, port, server"},
    {"nested_required_named_by_path", "{" + kBase + ", ws-opts: {}}", "'ws-opts' has unset fields: path"},
    {"present_null_is_not_missing", "{name: ~, server: s, port: 1}", "",
     [](const Proxy& p) { EXPECT_EQ(p.Name, ""); }},
    {"embedded_keys_beside_own", "{" + kBase + ", tfo: true, interface-name: eth0, ip-version: ipv6}", "",
     [](const Proxy& p) {
       EXPECT_TRUE(p.TFO);
       EXPECT_EQ(p.Interface, "eth0");
       EXPECT_EQ(p.IPVersion, Prefer::IPv6);
     }},
    {"dash_tag_never_decoded", "{" + kBase + ", ProviderName: x, '-': y}", "",
     [](const Proxy& p) { EXPECT_EQ(p.ProviderName, "set-by-caller"); }},
    {"empty_key_is_declared_name", "{" + kBase + ", plain: x}", "", [](const Proxy& p) { EXPECT_EQ(p.Plain, "x"); }},
    {"keys_ignore_case", "{Name: p, SERVER: s, Port: 1}", "", [](const Proxy& p) { EXPECT_EQ(p.Port, 1); }},
    {"exact_key_wins", "{name: p, server: s, PORT: 2, port: 1}", "", [](const Proxy& p) { EXPECT_EQ(p.Port, 1); }},
    {"first_case_insensitive_match_wins", "{name: p, server: s, PORT: 2, Port: 3}", "",
     [](const Proxy& p) { EXPECT_EQ(p.Port, 2); }},
    {"underscore_key_normalized", "{" + kBase + ", skip_cert_verify: true}", "",
     [](const Proxy& p) { EXPECT_TRUE(p.SkipCertVerify); }},
    {"upper_underscore_key_normalized", "{" + kBase + ", SKIP_CERT_VERIFY: true}", "",
     [](const Proxy& p) { EXPECT_TRUE(p.SkipCertVerify); }},
    {"underscore_key_without_normalizer", "{" + kBase + ", skip_cert_verify: true}", "",
     [](const Proxy& p) { EXPECT_FALSE(p.SkipCertVerify); }, true, false},
    {"absent_optional_stays_empty", "{" + kBase + "}", "", [](const Proxy& p) {
       EXPECT_FALSE(p.UDP.has_value());
       EXPECT_FALSE(p.WSOpts.has_value());
       EXPECT_EQ(p.Via, nullptr);
     }},
    {"present_optional_false_is_set", "{" + kBase + ", udp: false}", "",
     [](const Proxy& p) { EXPECT_EQ(p.UDP, std::optional<bool>(false)); }},
    {"optional_record_filled", "{" + kBase + ", ws-opts: {path: /ws, headers: {Host: h}}}", "",
     [](const Proxy& p) {
       ASSERT_TRUE(p.WSOpts.has_value());
       EXPECT_EQ(p.WSOpts->Path, "/ws");
       EXPECT_EQ(p.WSOpts->Headers.at("Host"), "h");
     }},
    {"single_value_is_not_a_slice", "{" + kBase + ", alpn: h2}", "'alpn' is not a slice"},
    {"text_for_map_member", "{" + kBase + ", ws-opts: {path: /, headers: x}}",
     "'ws-opts.headers' expected a map, got 'string'"},
    {"list_for_record_member", "{" + kBase + ", ws-opts: [1]}", "'ws-opts' expected a map, got 'slice'"},
    {"slice_item_named_by_index", "{" + kBase + ", ports: [1, 2, x]}",
     "cannot parse 'ports[2]' as int: parsing \"x\": invalid syntax"},
    {"null_map_item_is_zero", "{" + kBase + ", payload: [{a: 1}, ~]}", "",
     [](const Proxy& p) {
       ASSERT_EQ(p.Payload.size(), 2u);
       EXPECT_TRUE(p.Payload[1].empty());
       EXPECT_EQ(p.Payload[0].at("a").as<int>(), 1);
     }},
    {"map_null_value_named_and_others_kept", "{" + kBase + ", ws-opts: {path: /, headers: {Host: ~, A: b}}}",
     "filed ws-opts.headers[Host] invalid",
     [](const Proxy& p) {
       ASSERT_TRUE(p.WSOpts.has_value());
       EXPECT_EQ(p.WSOpts->Headers.size(), 1u);
       EXPECT_EQ(p.WSOpts->Headers.at("A"), "b");
     }},
    {"map_entries_all_reported", "{" + kBase + ", weights: {a: x, b: 2, c: 1.5e10}}",
     "cannot parse 'weights[a]' as int: parsing \"x\": invalid syntax,"
     "cannot parse 'weights[c]' as int: parsing \"1.5e+10\": value out of range",
     [](const Proxy& p) { EXPECT_EQ(p.Weights, (std::map<std::string, std::int32_t>{{"b", 2}})); }},
    {"map_keys_decoded", "{" + kBase + ", ids: {1: a, '2': b, x: c}}",
     "cannot parse 'ids[x]' as int: parsing \"x\": invalid syntax",
     [](const Proxy& p) { EXPECT_EQ(p.Ids, (std::map<std::int32_t, std::string>{{1, "a"}, {2, "b"}})); }},
    {"errors_of_levels_joined", "{port: x, alpn: h2, ws-opts: {headers: {H: ~}}}",
     "cannot parse 'port' as int: parsing \"x\": invalid syntax,'alpn' is not a slice,"
     "filed ws-opts.headers[H] invalid,'ws-opts' has unset fields: path,'' has unset fields: name, server"},
    {"percent_passes_unchanged", "{name: p, server: s, port: '50%d', alpn: '%s'}",
     "cannot parse 'port' as int: parsing \"50%d\": invalid syntax,'alpn' is not a slice"},
    {"enum_hook_from_number", "{" + kBase + ", ip-version: 1}", "",
     [](const Proxy& p) { EXPECT_EQ(p.IPVersion, Prefer::IPv4); }},
    {"enum_hook_failure_keeps_value", "{" + kBase + ", ip-version: bogus}",
     "cannot parse 'ip-version' as structure_fixture::Prefer: invalid mode",
     [](const Proxy& p) { EXPECT_EQ(p.IPVersion, Prefer::Dual); }},
    {"enum_hook_skipped_for_bool", "{" + kBase + ", ip-version: true}",
     "'ip-version' expected type 'structure_fixture::Prefer', got unconvertible type 'bool'"},
    {"enum_without_hook_is_integer", "{" + kBase + ", level: 2}", "",
     [](const Proxy& p) { EXPECT_EQ(p.Lvl, Level::High); }},
    {"record_hook_from_text", "{" + kBase + ", via: 'h:8'}", "",
     [](const Proxy& p) {
       ASSERT_NE(p.Via, nullptr);
       EXPECT_EQ(p.Via->Host, "h");
       EXPECT_EQ(p.Via->Port, 8);
     }},
    {"record_hook_or_map", "{" + kBase + ", via: {host: h, port: 9}}", "",
     [](const Proxy& p) {
       ASSERT_NE(p.Via, nullptr);
       EXPECT_EQ(p.Via->Port, 9);
     }},
    {"record_hook_failure", "{" + kBase + ", via: nope}",
     "cannot parse 'via' as structure_fixture::Endpoint: missing port"},
    {"unknown_keys_ignored", "{" + kBase + ", whatever: 1, 7: x}", ""},
};

class ProxyTest : public testing::TestWithParam<Case<Proxy>> {};
TEST_P(ProxyTest, Decodes) { runCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Structure, ProxyTest, testing::ValuesIn(kProxyCases),
                         [](const auto& info) { return info.param.name; });

Decoder providerDecoder() { return Decoder({.Tag = "provider", .WeakTyping = true}); }

TEST(DecoderTest, SquashRemainAndReadOnly) {
  Provider p;
  const auto r = providerDecoder().Decode(
      YAML::Load("{type: http, enable: true, url: u, locked: x, number: 3, size-limit: 9, header: {a: [b]}}"), &p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p.Type, "http");
  EXPECT_TRUE(p.Check.Enable);  // squashed: its keys sit beside "type"
  EXPECT_EQ(p.Check.URL, "u");
  EXPECT_EQ(p.Number, 3);
  EXPECT_EQ(p.Locked, "locked");  // read-only: the key counts as used but is not written
  ASSERT_EQ(p.Rest.size(), 2u);    // remain: only the keys no member used
  EXPECT_EQ(p.Rest.at("size-limit").as<int>(), 9);
  EXPECT_EQ(p.Rest.at("header")["a"][0].as<std::string>(), "b");
}

TEST(DecoderTest, ReadOnlyMemberStillRequired) {
  Provider p;
  const auto r = providerDecoder().Decode(YAML::Load("{type: t, enable: false}"), &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'' has unset fields: locked");
  EXPECT_TRUE(p.Rest.empty());
}

TEST(DecoderTest, SquashOfReferencesAndNonRecords) {
  SquashRef empty;
  auto r = providerDecoder().Decode(YAML::Load("{enable: true, number: 2}"), &empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Extra: unsupported type for squash: ptr");
  EXPECT_EQ(empty.Number, 2);  // the other members are still written
  SquashRef filled;
  filled.Extra.emplace();  // a filled reference to a record is squashed like the record itself
  r = providerDecoder().Decode(YAML::Load("{enable: true, number: 2}"), &filled);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(filled.Extra->Enable);
  BadSquash b;
  r = providerDecoder().Decode(YAML::Load("{number: 1}"), &b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Number: unsupported type for squash: int32");
  EXPECT_EQ(b.Number, 0);
}

TEST(DecoderTest, KeyNormalizerOnRequiredKeys) {
  Tls t;
  auto r = proxyDecoder(true, false).Decode(YAML::Load("{skip_cert_verify: true, server_name: a}"), &t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'' has unset fields: skip-cert-verify");
  EXPECT_EQ(t.SNI, "a");
  Tls n;
  r = proxyDecoder().Decode(YAML::Load("{SKIP_CERT_VERIFY: 1}"), &n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'' has unset fields: server-name");  // reported normalized
  EXPECT_TRUE(n.SkipCertVerify);
  ASSERT_TRUE(proxyDecoder().Decode(YAML::Load("{skip-cert-verify: 1, Server-Name: b}"), &n));
  EXPECT_EQ(n.SNI, "b");
}

TEST(DecoderTest, TagKeysOfTheRecord) {
  // "obfs" is one of Health's tag keys; "group" is not, so its members are read under their
  // declared names and are required.
  Health h;
  ASSERT_TRUE(Decoder({.Tag = "obfs", .WeakTyping = true}).Decode(YAML::Load("{enable: 1}"), &h));
  EXPECT_TRUE(h.Enable);
  Health g;
  const auto r = Decoder({.Tag = "group"}).Decode(YAML::Load("{on: true}"), &g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'' has unset fields: Enable, URL");
  ASSERT_TRUE(Decoder({.Tag = "group"}).Decode(YAML::Load("{Enable: true, url: u}"), &g));
  EXPECT_TRUE(g.Enable);
  EXPECT_EQ(g.URL, "u");
}

TEST(DecoderTest, UnsupportedKinds) {
  Odd o;
  const auto r = proxyDecoder().Decode(YAML::Load("{pair: [1, 2], wide: 1.5}"), &o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "type array not support,type long double not support");
}

TEST(ClipScalarTest, QuotesAtMost32Characters) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(32, 'k'), std::string(32, 'k')},
      {std::string(33, 'k'), std::string(32, 'k') + ellipsis},
      // Characters, not bytes: a multi-byte character is never cut.
      {std::string(31, 'k') + "\u00e9\u00e9", std::string(31, 'k') + "\u00e9" + ellipsis},
      {std::string(32, 'k') + "\u00e9", std::string(32, 'k') + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipScalar(c.in), c.want) << c.in;
}

TEST(MaskURLCredentialsTest, MasksUserInformationAndWholeBase64Bodies) {
  const std::string vmess =
      "eyJ2IjogIjIiLCAicHMiOiAi6IqC54K5IiwgImFkZCI6ICJleGFtcGxlLmNvbSIsICJwb3J0IjogIjQ0MyIsICJpZCI6ICJiODMxMzgxZC02"
      "MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCAiYWlkIjogIjAiLCAibmV0IjogIndzIn0=";
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"password", "trojan://S3cretPassw0rd@example.com:443?sni=a#n", "trojan://***@example.com:443?sni=a#n"},
      {"user and password", "see https://user:pass@host.example/a/b now", "see https://***@host.example/a/b now"},
      {"base64 user information", "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#x", "ss://***@1.2.3.4:8388#x"},
      {"password holding @ and /", "trojan://p@s/s@host:1", "trojan://***@host:1"},
      {"two links", "trojan://a@h1:1, vless://b@h2:2", "trojan://***@h1:1, vless://***@h2:2"},
      {"quoted", "`hysteria2://pw@h:1`", "`hysteria2://***@h:1`"},
      {"non-ASCII", "节点 trojan://密码@h:1", "节点 trojan://***@h:1"},
      {"whole base64 JSON", "vmess://" + vmess, "vmess://***"},
      {"whole base64 with a name", "ss://YWVzLTI1Ni1nY206UzNjcmV0UGFzc3cwcmRAMS4yLjMuNDo4Mzg4#name", "ss://***#name"},
      // Cut by a quote before the end: what is left still reads as credentials.
      {"whole base64 cut", "vmess://" + vmess.substr(0, 40), "vmess://***"},
      {"no credentials", "https://example.com/path?q=1", "https://example.com/path?q=1"},
      {"@ in the query", "https://example.com/sub?mail=a@b.example", "https://example.com/sub?mail=a@b.example"},
      {"@ after the fragment", "https://h.example/#a@b", "https://h.example/#a@b"},
      {"empty user information", "socks5://@h:1", "socks5://@h:1"},
      {"no scheme", "://pw@h", "://pw@h"},
      {"digits before the scheme", "1http://u@h", "1http://***@h"},
      {"path that is no base64 of text", "file:///home/user/profiles", "file:///home/user/profiles"},
      {"short base64", "ss://YWJjOmRlZg", "ss://YWJjOmRlZg"},
      {"already masked", "trojan://***@h:1", "trojan://***@h:1"},
      {"plain text", "cannot unmarshal !!str into int", "cannot unmarshal !!str into int"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLCredentials(c.in), c.want) << c.name;
}

// The quote of a decode error masks before it cuts: a password whose "@" lies past the 32nd
// character is masked all the same.
TEST(ClipScalarTest, MasksCredentialsBeforeCutting) {
  const std::string link = "trojan://" + std::string(40, 'S') + "@example.com:443?security=tls&sni=example.com";
  EXPECT_EQ(ClipScalar(link), "trojan://***@example.com:443?sec\u2026");
}

// A private key pasted into a field of the wrong type: the error quotes 32 characters of it.
TEST(DecoderTest, ErrorsQuoteOnlyTheStartOfALongScalar) {
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----";
  while (key.size() < 10 * 1024) key += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  structure_fixture::Proxy p;
  YAML::Node node = YAML::Load("{name: a, server: b}");
  node["port"] = key;
  const auto r = proxyDecoder().Decode(node, &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot parse 'port' as int: parsing \"" + key.substr(0, 32) + "\u2026\": invalid syntax");
}

TEST(DecoderTest, NullDestination) {
  Proxy* none = nullptr;
  const auto r = proxyDecoder().Decode(YAML::Load("{name: x}"), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decode must recive a ptr struct");
}

TEST(DecoderTest, SliceReplacedMapMergedKeptOnFailure) {
  Proxy p;
  p.ALPN = {"a", "b", "c"};
  p.Weights = {{"keep", 1}};
  ASSERT_TRUE(proxyDecoder().Decode(YAML::Load("{" + kBase + ", alpn: [x], weights: {w: 2}}"), &p));
  EXPECT_EQ(p.ALPN, (std::vector<std::string>{"x"}));
  EXPECT_EQ(p.Weights, (std::map<std::string, std::int32_t>{{"keep", 1}, {"w", 2}}));
  p.Ports = {9};
  ASSERT_FALSE(proxyDecoder().Decode(YAML::Load("{" + kBase + ", ports: [1, x]}"), &p));
  EXPECT_EQ(p.Ports, (std::vector<std::uint16_t>{9}));  // a failed list keeps its earlier value
}

TEST(DecoderTest, MapsBuiltInCode) {
  // Plain scalars assigned in code read like plain YAML; TextNode keeps a text a text.
  YAML::Node m;
  m["name"] = TextNode("true");
  m["server"] = "example.com";
  m["port"] = 443;
  m["udp"] = TextNode("1");
  Proxy p;
  const auto r = proxyDecoder().Decode(m, &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'udp' expected type 'bool', got unconvertible type 'string'");
  EXPECT_EQ(p.Name, "true");
  EXPECT_EQ(p.Port, 443);
  YAML::Node plain;
  plain["name"] = "true";
  plain["server"] = "s";
  plain["port"] = "1";
  EXPECT_EQ(proxyDecoder().Decode(plain, &p).error().message(),
            "'name' expected type 'string', got unconvertible type 'bool'");
}

TEST(DecoderTest, DecodesNonRecordTargetsAndKeepsInputUnchanged) {
  const YAML::Node in = YAML::Load("{a: 1, b: [x, y]}");
  const std::string before = YAML::Dump(in);
  std::map<std::string, YAML::Node> m;
  ASSERT_TRUE(proxyDecoder().Decode(in, &m));
  EXPECT_EQ(m.size(), 2u);
  Provider p;
  ASSERT_FALSE(providerDecoder().Decode(in, &p));  // uses the remain path over the same input
  EXPECT_EQ(YAML::Dump(in), before);
  std::vector<std::string> list;
  const auto r = proxyDecoder().Decode(in, &list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'' is not a slice");
}

TEST(DecoderTest, NamesOfDeepPlaces) {
  std::map<std::string, std::vector<std::map<std::string, std::uint8_t>>> m;
  const auto r = proxyDecoder().Decode(YAML::Load("{groups: [{a: 1}, {b: 2, c: 999}]}"), &m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot parse '[groups][1][c]' as int: parsing \"999\": value out of range");
}

TEST(DecoderTest, OneDecoderOneInputManyThreads) {
  // The decoder keeps no state and only reads the input, so threads may share both.
  const Decoder d = proxyDecoder();
  const YAML::Node in = YAML::Load("{name: p, server: s, port: '443', alpn: [h2, h3], ws-opts: {path: /, headers: "
                                   "{Host: h}}, payload: [{a: [1]}], ids: {1: x}, via: 'h:1'}");
  const YAML::Node rest = YAML::Load("{type: t, enable: true, locked: l, extra: {deep: [1, 2]}}");
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Proxy p;
        Provider q;
        const bool good = d.Decode(in, &p) && Decoder({.Tag = "provider"}).Decode(rest, &q) && p.Port == 443 &&
                          p.WSOpts->Headers.at("Host") == "h" && q.Rest.at("extra")["deep"][1].as<int>() == 2;
        ok[t] += good ? 1 : 0;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, (std::vector<int>{50, 50, 50, 50}));
}

}  // namespace
}  // namespace lunvo::common::structure
