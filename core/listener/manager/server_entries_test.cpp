// The protocol-server entries as the configuration reads them: required keys, defaults, the
// entries' own checks, the JSON identity that decides whether a running entry is kept, and the
// clear start failure while the servers are not part of the build.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "listener/inbound/server_entries.h"
#include "listener/manager/manager.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener {
namespace {

// YAML::Load throws on text that is not valid YAML, so a typo in a row shows up as an exception;
// only what ParseListener refuses comes back as a failed result.
Result<constant::InboundListenerPtr> parse(const std::string& text) { return ParseListener(YAML::Load(text)); }

const std::string kCert = "certificate: c.pem, private-key: k.pem";

// Each row leaves out keys at one level: the entry itself, an element of its users list, or a
// nested block. An optional block asks for its keys only once it is written, so the bare
// shadowsocks row is told about cipher and password and nothing of enable.
TEST(ServerEntries, RequiredKeys) {
  struct Case {
    std::string text;
    std::string missing;  // the end of the decoder's message
  };
  // The missing keys of a level arrive in one message. With only dest written in reality-config,
  // the error lists private-key, server-names and short-id together, so a row has to name them
  // all, in the decoder's order.
  const std::vector<Case> cases = {
      {"{type: shadowsocks, name: a}", "has unset fields: cipher, password"},
      {"{type: shadowsocks, name: a, cipher: aes-128-gcm, password: p, shadow-tls: {version: 3}}",
       "has unset fields: enable"},
      {"{type: shadowsocks, name: a, cipher: aes-128-gcm, password: p, shadow-tls: {enable: true, handshake: "
       "{proxy: x}}}",
       "has unset fields: dest"},
      {"{type: shadowsocks, name: a, cipher: aes-128-gcm, password: p, kcp-tun: {key: k}}", "has unset fields: enable"},
      {"{type: vmess, name: a}", "has unset fields: users"},
      {"{type: vmess, name: a, users: [{username: u}]}", "has unset fields: uuid"},
      {"{type: vmess, name: a, users: [{uuid: x}], reality-config: {dest: 'a:443'}}",
       "has unset fields: private-key, server-names, short-id"},
      {"{type: vless, name: a, users: [{flow: f}]}", "has unset fields: uuid"},
      {"{type: trojan, name: a, users: [{username: u}]}", "has unset fields: password"},
      {"{type: anytls, name: a}", "has unset fields: certificate, private-key"},
      {"{type: hysteria2, name: a}", "has unset fields: certificate, private-key"},
      {"{type: hysteria2-realm, name: a}", "has unset fields: token"},
      // Defaults set before decoding do not count as written.
      {"{type: tuic, name: a}", "has unset fields: certificate, private-key"},
      {"{type: trusttunnel, name: a, certificate: c}", "has unset fields: private-key"},
      {"{type: mieru, name: a, port: 1}", "has unset fields: transport, users"},
      {"{type: sudoku, name: a}", "has unset fields: key"},
      {"{type: trojan, users: [{password: p}]}", "has unset fields: name"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // The start of the message is left open, but the expected text begins at "has unset fields: ",
    // so one key too many in the list, even ahead of the expected ones, fails the match.
    EXPECT_TRUE(r.error().message().ends_with(c.missing)) << c.text << " -> " << r.error().message();
  }
}

// Here the required keys are present and a value is what fails. An empty sudoku key shows the
// difference: the decoder counts it as written, and the entry's own check refuses it.
TEST(ServerEntries, OwnChecks) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  };
  const std::string build = "failed to build mieru server config: ";
  // Prefixes nest as the error passes up: an option check carries both, while a port problem of
  // mieru carries only the outer one. The sudoku and vmess rows expect their text with no prefix.
  const std::string validate = build + "failed to validate mieru option: ";
  // A traffic pattern goes through base64, then protobuf, then range checks, and each stage has
  // its own text. Byte positions count from zero, so the star in a*b= is byte 1; abc fails for its
  // length of 3. The transport is compared with its case, so tcp is refused where TCP passes. A
  // port of * ends like a missing one, because neither yields a port to bind.
  const std::vector<Case> cases = {
      {"{type: mieru, name: m, port: 7000-7002, transport: TCP, users: {u: p}}", ""},
      {"{type: mieru, name: m, port: 7000, transport: UDP, users: {u: p}, traffic-pattern: 'CAEQAQ=='}", ""},
      {"{type: mieru, name: m, port: 7000, transport: tcp, users: {u: p}}", validate + "transport must be TCP or UDP"},
      {"{type: mieru, name: m, port: 7000, transport: TCP, users: {}}", validate + "users is empty"},
      {"{type: mieru, name: m, port: 7000, transport: TCP, users: {'': p}}", validate + "username is empty"},
      {"{type: mieru, name: m, port: 7000, transport: TCP, users: {u: ''}}", validate + "password is empty"},
      {"{type: mieru, name: m, port: 7000, transport: TCP, users: {u: p}, traffic-pattern: 'a*b='}",
       validate + "failed to decode traffic pattern \"a*b=\": illegal base64 data at input byte 1"},
      {"{type: mieru, name: m, port: 7000, transport: TCP, users: {u: p}, traffic-pattern: 'abc'}",
       validate + "failed to decode traffic pattern \"abc\": illegal base64 data: length is not a multiple of 4"},
      {"{type: mieru, name: m, port: 7000, transport: TCP, users: {u: p}, traffic-pattern: 'CA=='}",
       validate + "failed to decode traffic pattern \"CA==\": invalid protobuf message: truncated varint"},
      {"{type: mieru, name: m, port: 7000, transport: TCP, users: {u: p}, traffic-pattern: 'GgUIARD0Aw=='}",
       validate + "invalid traffic pattern \"GgUIARD0Aw==\": TCP fragment max sleep 500 is out of range [0, 100]"},
      {"{type: mieru, name: m, transport: TCP, users: {u: p}}", build + "port is not set"},
      {"{type: mieru, name: m, port: '*', transport: TCP, users: {u: p}}", build + "port is not set"},
      {"{type: sudoku, name: s, key: ''}", "sudoku inbound requires key"},
      {"{type: sudoku, name: s, key: k, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{type: sudoku, name: s, key: k}", ""},
      {"{type: vmess, name: v, users: [{uuid: x}], port: '1-2-3'}", "invalid range: 1-2-3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.err.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on
      // an accepted entry.
      EXPECT_TRUE(r) << c.text << " -> " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
  }
}

// Compares decoded entries, not their text, so two spellings of the same options count as one
// identity. A pair wrongly called different would restart a listener for nothing, and a pair
// wrongly called equal would leave old settings running.
TEST(ServerEntries, Identity) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::string ss = "type: shadowsocks, name: s, cipher: aes-128-gcm, password: p";
  // Some rows turn on a single key. Writing padding-min: 0 differs from leaving it out, so zero
  // must not be treated as unset. The keys realm-opts and realm_opts name the same block and
  // compare equal. For tuic, writing out the default h3 changes nothing, while adding h3-29 does.
  const std::vector<Case> cases = {
      // Defaults apply before the comparison.
      {"{" + ss + "}", "{" + ss + ", udp: true}", true},
      {"{" + ss + "}", "{" + ss + ", udp: false}", false},
      {"{type: tuic, name: t, " + kCert + "}",
       "{type: tuic, name: t, " + kCert +
           ", congestion-controller: bbr, max-idle-time: 15000, authentication-timeout: 1000, alpn: [h3], "
           "max-udp-relay-packet-size: 1500}",
       true},
      {"{type: tuic, name: t, " + kCert + "}", "{type: tuic, name: t, " + kCert + ", alpn: [h3, h3-29]}", false},
      {"{type: hysteria2-realm, name: r, token: x}",
       "{type: hysteria2-realm, name: r, token: x, max-realms: 65536, max-realms-per-ip: 4, alpn: [h2, http/1.1]}",
       true},
      // A left-out listen is 0.0.0.0; a number and a text port are the same.
      {"{type: sudoku, name: s, key: k, port: 7000}", "{type: sudoku, name: s, key: k, port: '7000', listen: 0.0.0.0}",
       true},
      // Maps compare by content, lists in order.
      {"{type: anytls, name: a, " + kCert + ", users: {a: '1', b: '2'}}",
       "{type: anytls, name: a, " + kCert + ", users: {b: '2', a: '1'}}", true},
      {"{type: vmess, name: v, users: [{uuid: a}, {uuid: b}]}", "{type: vmess, name: v, users: [{uuid: b}, {uuid: a}]}",
       false},
      {"{" + ss + ", shadow-tls: {enable: true, handshake-for-server-name: {x.com: {dest: 'x.com:443'}, a.com: {dest: "
            "'a.com:443'}}}}",
       "{" + ss + ", shadow-tls: {enable: true, handshake-for-server-name: {a.com: {dest: 'a.com:443'}, x.com: {dest: "
            "'x.com:443'}}}}",
       true},
      // An absent list and an empty one differ.
      {"{" + ss + ", shadow-tls: {enable: true}}", "{" + ss + ", shadow-tls: {enable: true, users: []}}", false},
      {"{type: trusttunnel, name: t, " + kCert + "}", "{type: trusttunnel, name: t, " + kCert + ", users: []}", false},
      // Every field counts, nested blocks included.
      {"{type: vless, name: v, users: [{uuid: a}], xhttp-config: {path: /x}}",
       "{type: vless, name: v, users: [{uuid: a}], xhttp-config: {path: /x, x-padding-method: tokenish}}", false},
      {"{type: trojan, name: t, users: [{password: p}], ss-option: {enabled: true}}",
       "{type: trojan, name: t, users: [{password: p}], ss-option: {enabled: true, method: aes-128-gcm}}", false},
      {"{type: sudoku, name: s, key: k}", "{type: sudoku, name: s, key: k, padding-min: 0}", false},
      {"{type: hysteria2, name: h, " + kCert + ", realm-opts: {token: a}}",
       "{type: hysteria2, name: h, " + kCert + ", realm_opts: {token: a}}", true},
      {"{type: mieru, name: m, port: 1, transport: TCP, users: {u: p}}",
       "{type: mieru, name: m, port: 1, transport: TCP, users: {u: p}, user-hint-is-mandatory: true}", false},
  };
  for (const auto& c : cases) {
    auto a = parse(c.a);
    auto b = parse(c.b);
    ASSERT_TRUE(a) << c.a << " -> " << a.error().message();
    ASSERT_TRUE(b) << c.b << " -> " << b.error().message();
    EXPECT_EQ((*a)->Config()->Equal(*(*b)->Config()), c.equal) << c.a << "\n" << c.b;
    // Asked both ways round, since the answer must not depend on which of the two entries is the
    // running one.
    EXPECT_EQ((*b)->Config()->Equal(*(*a)->Config()), c.equal) << c.b << "\n" << c.a;
  }
}

// Pins the key names and value types of the JSON form. The names are not those of the
// configuration: nc is read back as NoCongestion inside KcpTun. Port 8388 is written as a number
// and read back as text, in line with Identity, where both spellings of a port are equal.
TEST(ServerEntries, JsonFormHoldsTheValues) {
  auto e = parse("{type: shadowsocks, name: s, port: 8388, cipher: aes-128-gcm, password: p, "
                 "kcp-tun: {enable: true, mtu: 1350, nc: 1}, simple-obfs: {enable: true, mode: tls}}");
  ASSERT_TRUE(e) << e.error().message();
  const auto& cfg = dynamic_cast<const inbound::OptionConfig&>(*(*e)->Config());
  auto j = cfg.ToJSON();
  EXPECT_EQ(j["NameStr"], "s");
  EXPECT_EQ(j["Listen"], "0.0.0.0");
  EXPECT_EQ(j["Port"], "8388");
  EXPECT_EQ(j["Cipher"], "aes-128-gcm");
  EXPECT_EQ(j["UDP"], true);
  EXPECT_EQ(j["ShadowTLS"], nullptr);
  EXPECT_EQ(j["KcpTun"]["MTU"], 1350);
  EXPECT_EQ(j["KcpTun"]["NoCongestion"], 1);
  EXPECT_EQ(j["SimpleObfs"]["Mode"], "tls");
  // The common keys come first, in their order.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The next check takes keys.begin() + 5, which would be past the end of a shorter list.
  ASSERT_GE(keys.size(), 5u);
  // The parentheses round the expected vector keep the preprocessor from taking the commas inside
  // its braces as separators between macro arguments.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"NameStr", "Listen", "Port", "SpecialRules", "SpecialProxy"}));
}

// Parsing and starting fail separately: each row is a complete entry that parses and knows its
// kind, and only Listen reports the missing server.
TEST(ServerEntries, ListenNamesTheMissingServer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shadowsocks", "{type: shadowsocks, name: e, cipher: c, password: p}"},
      {"vmess", "{type: vmess, name: e, users: [{uuid: x}]}"},
      {"vless", "{type: vless, name: e, users: [{uuid: x}]}"},
      {"trojan", "{type: trojan, name: e, users: [{password: x}]}"},
      {"anytls", "{type: anytls, name: e, " + kCert + "}"},
      {"hysteria2", "{type: hysteria2, name: e, " + kCert + "}"},
      {"hysteria2-realm", "{type: hysteria2-realm, name: e, token: t}"},
      {"tuic", "{type: tuic, name: e, " + kCert + "}"},
      {"trusttunnel", "{type: trusttunnel, name: e, " + kCert + "}"},
      {"mieru", "{type: mieru, name: e, port: 1, transport: TCP, users: {u: p}}"},
      {"sudoku", "{type: sudoku, name: e, key: k}"},
  };
  for (const auto& [kind, text] : cases) {
    auto e = parse(text);
    ASSERT_TRUE(e) << text << " -> " << e.error().message();
    EXPECT_EQ((*e)->Name(), "e");
    // Kind() belongs to the Kinded interface, so the entry is cast to it; an entry without that
    // interface makes the cast throw std::bad_cast.
    EXPECT_EQ(dynamic_cast<const inbound::Kinded&>(**e).Kind(), kind);
    auto r = (*e)->Listen(*::lunvo::tunnel::DefaultTunnel());
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().message(), kind + " inbound server is not available in this build");
    // After the failed start there is no address to report, and Close still succeeds, so a caller
    // need not remember whether the start worked.
    EXPECT_EQ((*e)->Address(), "");
    EXPECT_TRUE((*e)->Close());
  }
}

// The range is inclusive, so 7000-7002 gives three addresses, each with the default listen host
// and joined by commas. Nothing is started here: the text comes from the options alone.
TEST(ServerEntries, RawAddressesOfThePortList) {
  auto e = parse("{type: vmess, name: v, users: [{uuid: x}], port: 7000-7002}");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->RawAddress(), "0.0.0.0:7000,0.0.0.0:7001,0.0.0.0:7002");
}

}  // namespace
}  // namespace lunvo::listener
