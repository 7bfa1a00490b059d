/*
 * Runs whole subscription bodies through ConvertsV2Ray and compares the resulting maps with JSON
 * written in a table, then checks the helpers one by one: the Base64 forms, random hosts, the
 * agent table, escape errors and the redacted warning. Inputs are encoded by a small encoder of
 * the test's own, so a mistake in the decoder cannot cancel itself out. Random user agents are
 * first checked for membership in the built-in table and then replaced by a fixed mark, which lets
 * the rest of a map be compared exactly. A new link form needs just one more row in the table.
 */
#include "common/convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "log/log.h"

namespace lunvo::common::convert {
namespace {

using json = nlohmann::ordered_json;

// Encodes in either alphabet, with or without "=", because share links use all of these forms. It
// does not call the project's own codec.
std::string b64(std::string_view in, bool url = false, bool pad = true) {
  const char* tbl = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits leave the 32-bit accumulator at the top, which is harmless: at most five bits wait
    // from the previous byte, so no more than 13 matter at a time.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(tbl[(acc >> bits) & 63]);
    }
  }
  // One or two bytes left over end in a partial group, filled up with zero bits on the right. For
  // "a" the first six bits give "Y", and the remaining 01 becomes 010000, which is "Q".
  if (bits > 0) out.push_back(tbl[(acc << (6 - bits)) & 63]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Random user agents are checked against the table, then replaced by "<ua>" for comparison.
void normalize(json& j) {
  // Walks objects and lists to any depth and changes them in place, because the header sits inside
  // ws-opts and not at the top of the map.
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "User-Agent" && v.is_string()) {
        const auto& t = UserAgents();
        // The membership check has to come before the value is overwritten; afterwards nothing
        // would show that the agent was one of the built-in ones.
        EXPECT_NE(std::find(t.begin(), t.end(), v.get<std::string>()), t.end()) << v;
        v = "<ua>";
      } else {
        normalize(v);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) normalize(v);
  }
}

// One row of the table: the body goes in as a subscription would arrive, and want is compared
// after normalize. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct LinkCase {
  std::string name;
  std::string body;
  std::string want;  // JSON array of maps; empty: the conversion fails
};

class ConvertTest : public testing::TestWithParam<LinkCase> {};

TEST_P(ConvertTest, BodyToMaps) {
  const auto& c = GetParam();
  auto got = ConvertsV2Ray(c.body);
  // An empty want stands for failure of the whole conversion, which happens when not one line
  // gives a proxy. A bad line next to a good one is tested by leaving its map out of want instead.
  if (c.want.empty()) {
    ASSERT_FALSE(got) << json(*got).dump();
    // The conversion has a single error text, so an unknown scheme, a broken URL and a YAML body
    // all have to end in the same message.
    EXPECT_EQ(got.error().message(), "convert v2ray subscribe error: format invalid");
    return;
  }
  // Stops here on failure, since the lines below read the value of got.
  ASSERT_TRUE(got) << got.error().message();
  json arr = json::array();
  for (auto& m : *got) arr.push_back(m);
  normalize(arr);
  // The order of the maps counts, as it follows the order of the links. ordered_json also keeps
  // keys as they were inserted and compares them in that order, so want must list keys in the
  // order the handler writes them.
  EXPECT_EQ(arr, json::parse(c.want)) << arr.dump();
}

// The port is a number and aid is text on purpose: the expected map keeps both types, 443 and "0".
// The path holds ed=2048 next to x=1; the first has to move into max-early-data, and the path has
// to come out as "/p?x=1".
const std::string vmessJson = R"({"v":"2","ps":"vm","add":"v.example","port":443,"id":"uuid-1","aid":"0","scy":"aes-128-gcm","net":"ws","type":"none","host":"h.example","path":"/p?ed=2048&x=1","tls":"tls","sni":"s.example","alpn":"h2,http/1.1"})";

// The rows go scheme by scheme, then cover the body as a whole. Ports are expected as text, except
// where the source is JSON or the handler parses a number, as for mieru's 300. Rows about names
// put a link that is dropped before one that wants the same name: if the dropped link had taken
// it, the second would come out as "N-01". In the last naming row "N-01" appears twice on purpose,
// because generated names are not entered in the table. The lambda at the end makes the row name
// the visible test name.
INSTANTIATE_TEST_SUITE_P(
    Links, ConvertTest,
    testing::Values(
        LinkCase{"ss_userinfo_base64",
                 "ss://" + b64("aes-128-gcm:pw", true, false) + "@1.2.3.4:8388#SS%20One",
                 R"([{"name":"SS One","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-128-gcm","password":"pw","udp":true}])"},
        LinkCase{"ss_plain_userinfo_uot",
                 "ss://chacha20-ietf-poly1305:secret@[::1]:80?uot=1#n",
                 R"([{"name":"n","type":"ss","server":"::1","port":"80","cipher":"chacha20-ietf-poly1305","password":"secret","udp":true,"udp-over-tcp":true}])"},
        LinkCase{"ss_whole_base64_host",
                 "ss://" + b64("aes-256-gcm:p@ss@h.example:443", false, false) + "#w",
                 R"([{"name":"w","type":"ss","server":"h.example","port":"443","cipher":"aes-256-gcm","password":"p@ss","udp":true}])"},
        LinkCase{"ss_obfs_plugin",
                 "ss://" + b64("aes-128-gcm:pw", true, false) + "@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example#o",
                 R"([{"name":"o","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"pw","udp":true,"plugin":"obfs","plugin-opts":{"mode":"http","host":"cdn.example"}}])"},
        LinkCase{"ss_v2ray_plugin_tls",
                 "ss://" + b64("aes-128-gcm:pw", true, false) + "@h:1?plugin=v2ray-plugin%3Btls%3Bhost%3Dv.example%3Bpath%3D%2Fws#v",
                 R"([{"name":"v","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"pw","udp":true,"plugin":"v2ray-plugin","plugin-opts":{"mode":"","host":"v.example","path":"/ws","tls":true}}])"},
        LinkCase{"ss_unknown_method_falls_back_to_raw_decode",
                 "ss://" + b64("weird:pw", false, false) + "@h:1#x",
                 R"([{"name":"x","type":"ss","server":"h","port":"1","cipher":"weird","password":"pw","udp":true}])"},
        LinkCase{"ss_no_colon_skipped", "ss://" + b64("nocolon", true, false) + "@h:1#x", ""},
        LinkCase{"ssr",
                 "ssr://" + b64("1.2.3.4:443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + b64("pass", true, false) +
                                "/?remarks=" + b64("R1", true, false) + "&obfsparam=" + b64("o.example", true, false)),
                 R"([{"name":"R1","type":"ssr","server":"1.2.3.4","port":"443","cipher":"aes-256-cfb","password":"pass","obfs":"tls1.2_ticket_auth","protocol":"auth_aes128_md5","udp":true,"obfs-param":"o.example"}])"},
        LinkCase{"ssr_five_fields_skipped", "ssr://" + b64("1.2.3.4:443:origin:aes-256-cfb:plain/?remarks="), ""},
        LinkCase{"tuic_with_password",
                 "tuic://uuid-1:pw@t.example:443?congestion_control=bbr&alpn=h3,h3-29&sni=s&disable_sni=1&udp_relay_mode=native#T",
                 R"([{"name":"T","type":"tuic","server":"t.example","port":"443","udp":true,"uuid":"uuid-1","password":"pw","congestion-controller":"bbr","alpn":["h3","h3-29"],"sni":"s","disable-sni":true,"udp-relay-mode":"native"}])"},
        LinkCase{"tuic_token_only", "tuic://tok@t:1#T",
                 R"([{"name":"T","type":"tuic","server":"t","port":"1","udp":true,"token":"tok"}])"},
        LinkCase{"trojan_ws",
                 "trojan://pw@t.example:443?allowInsecure=1&sni=s&type=WS&path=%2Fx#Tr",
                 R"([{"name":"Tr","type":"trojan","server":"t.example","port":"443","password":"pw","udp":true,"skip-cert-verify":true,"sni":"s","network":"ws","ws-opts":{"path":"/x","headers":{"User-Agent":"<ua>"}},"client-fingerprint":"chrome"}])"},
        LinkCase{"trojan_insecure_yes_is_false_grpc",
                 "trojan://pw@t:1?allowInsecure=yes&type=grpc&serviceName=svc&fp=firefox&pcs=abc#G",
                 R"([{"name":"G","type":"trojan","server":"t","port":"1","password":"pw","udp":true,"skip-cert-verify":false,"network":"grpc","grpc-opts":{"grpc-service-name":"svc"},"client-fingerprint":"firefox","fingerprint":"abc"}])"},
        LinkCase{"anytls_default_name", "anytls://secret@a.example:8443?sni=s&insecure=1",
                 R"([{"name":"a.example:8443","type":"anytls","server":"a.example","port":"8443","username":"secret","password":"secret","sni":"s","fingerprint":"","skip-cert-verify":true,"udp":true}])"},
        LinkCase{"mieru_two_ports",
                 "mierus://u:p@m.example?port=200-210&protocol=TCP&port=300&protocol=UDP&multiplexing=MULTIPLEXING_HIGH#M",
                 R"([{"name":"M:200-210/TCP","type":"mieru","server":"m.example","transport":"TCP","udp":true,"username":"u","password":"p","port-range":"200-210","multiplexing":"MULTIPLEXING_HIGH"},
                     {"name":"M:300/UDP","type":"mieru","server":"m.example","transport":"UDP","udp":true,"username":"u","password":"p","port":300,"multiplexing":"MULTIPLEXING_HIGH"}])"},
        LinkCase{"mieru_count_mismatch_skipped", "mierus://u:p@m.example?port=1&port=2&protocol=TCP", ""},
        LinkCase{"http_names_unique",
                 "http://h:1\nhttp://h:1\nhttps://" + b64("user:pw") + "@h:2#S\nsocks5h://u:p@h:3",
                 R"([{"name":"h:1","type":"http","server":"h","port":"1","username":"","password":"","skip-cert-verify":false},
                     {"name":"h:1-01","type":"http","server":"h","port":"1","username":"","password":"","skip-cert-verify":false},
                     {"name":"S","type":"http","server":"h","port":"2","username":"user","password":"pw","skip-cert-verify":false,"tls":true},
                     {"name":"h:3","type":"socks5","server":"h","port":"3","username":"u","password":"p","skip-cert-verify":false}])"},
        LinkCase{"hysteria",
                 "hysteria://h:1?peer=p&obfs=x&auth=a&protocol=udp&upmbps=10&down=20&insecure=true&alpn=h3#H",
                 R"([{"name":"H","type":"hysteria","server":"h","port":"1","sni":"p","obfs":"x","alpn":["h3"],"auth_str":"a","protocol":"udp","up":"10","down":"20","skip-cert-verify":true}])"},
        LinkCase{"hy2_default_port_same_as_hysteria2",
                 "hy2://pw@h?sni=s#A\nhysteria2://pw@h?sni=s#A",
                 R"([{"name":"A","type":"hysteria2","server":"h","port":"443","obfs":"","obfs-password":"","sni":"s","skip-cert-verify":false,"password":"pw","fingerprint":"","down":"","up":""},
                     {"name":"A-01","type":"hysteria2","server":"h","port":"443","obfs":"","obfs-password":"","sni":"s","skip-cert-verify":false,"password":"pw","fingerprint":"","down":"","up":""}])"},
        LinkCase{"vless_reality_tls",
                 "vless://uuid-2@v.example:443?security=reality&sni=s&pbk=KEY&flow=XTLS-RPRX-VISION&encryption=none#V",
                 R"([{"name":"V","type":"vless","server":"v.example","port":"443","uuid":"uuid-2","udp":true,"tls":true,"client-fingerprint":"chrome","servername":"s","reality-opts":{"public-key":"KEY","short-id":""},"xudp":true,"network":"tcp","flow":"xtls-rprx-vision","encryption":"none"}])"},
        LinkCase{"vless_ws_ed_and_headers",
                 "vless://u@v:80?type=ws&path=%2Fws&host=w.example&ed=2048&packetEncoding=packet#W",
                 R"([{"name":"W","type":"vless","server":"v","port":"80","uuid":"u","udp":true,"packet-addr":true,"network":"ws","ws-opts":{"path":"/ws","headers":{"User-Agent":"<ua>","Host":"w.example"},"max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}}])"},
        // A link skipped after its checks leaves its name free for the next one.
        LinkCase{"vless_skipped_links_use_no_name",
                 "vless://u@v?type=ws#N\nvless://u@v:80?type=ws&ed=abc#N\nvless://u@v:80?security=none&packetEncoding=none#N",
                 R"([{"name":"N","type":"vless","server":"v","port":"80","uuid":"u","udp":true,"network":"tcp"}])"},
        LinkCase{"vmess_url_skipped_link_uses_no_name",
                 "vmess://u@v#N\nvmess://u@v:80?security=none&packetEncoding=none#N",
                 R"([{"name":"N","type":"vmess","server":"v","port":"80","uuid":"u","udp":true,"network":"tcp","alterId":0,"cipher":"auto"}])"},
        LinkCase{"ss_skipped_link_uses_no_name",
                 "ss://" + b64("nocolon", true, false) + "@h:1#x\nss://aes-128-gcm:pw@h:1#x",
                 R"([{"name":"x","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"pw","udp":true}])"},
        LinkCase{"mieru_skipped_position_uses_no_name",
                 "mierus://u:p@m.example?port=abc&protocol=TCP#M\ntuic://a@h:1#M:abc/TCP",
                 R"([{"name":"M:abc/TCP","type":"tuic","server":"h","port":"1","udp":true,"token":"a"}])"},
        LinkCase{"vless_tcp_http_header_and_h2",
                 "vless://u@v:1?type=tcp&headerType=http#A\nvless://u@v:1?type=http&path=%2Fh#B",
                 R"([{"name":"A","type":"vless","server":"v","port":"1","uuid":"u","udp":true,"xudp":true,"network":"http","http-opts":{"path":["/"],"headers":{}}},
                     {"name":"B","type":"vless","server":"v","port":"1","uuid":"u","udp":true,"xudp":true,"network":"h2","h2-opts":{"path":"/h"}}])"},
        LinkCase{"vless_base64_host", "vless://u@" + b64("b.example:8443") + "?security=xtls#B",
                 R"([{"name":"B","type":"vless","server":"b.example","port":"8443","uuid":"u","udp":true,"tls":true,"client-fingerprint":"chrome","xudp":true,"network":"tcp"}])"},
        LinkCase{"vless_no_port_dropped", "vless://u@v#P", ""},
        LinkCase{"vless_xhttp_extra",
                 "vless://u@v:443?type=xhttp&path=%2Fx&mode=auto&extra=" +
                     std::string("%7B%22uplinkChunkSize%22%3A1.9%2C%22noGRPCHeader%22%3Afalse%2C%22xmux%22%3A%7B%22maxConnections%22%3A4.7%7D%2C%22downloadSettings%22%3A%7B%22address%22%3A%22d.example%22%2C%22port%22%3A443%2C%22security%22%3A%22TLS%22%2C%22tlsSettings%22%3A%7B%22allowInsecure%22%3Atrue%2C%22alpn%22%3A%5B%22h2%22%2C1%5D%7D%7D%7D") +
                     "#X",
                 R"([{"name":"X","type":"vless","server":"v","port":"443","uuid":"u","udp":true,"xudp":true,"network":"xhttp","xhttp-opts":{"path":"/x","mode":"auto","uplink-chunk-size":1,"reuse-settings":{"max-connections":"4"},"download-settings":{"server":"d.example","port":443,"tls":true,"alpn":["h2"],"skip-cert-verify":true}}}])"},
        LinkCase{"vmess_json_ws_ed", "vmess://" + b64(vmessJson),
                 R"([{"name":"vm","type":"vmess","server":"v.example","port":443,"uuid":"uuid-1","alterId":"0","udp":true,"xudp":true,"tls":true,"skip-cert-verify":false,"cipher":"aes-128-gcm","servername":"s.example","network":"ws","alpn":["h2","http/1.1"],"ws-opts":{"path":"/p?x=1","headers":{"Host":"h.example"},"max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}}])"},
        LinkCase{"vmess_json_grpc_number_path_and_trailing_bytes",
                 "vmess://" + b64(R"({"ps":"g","add":"a","port":"1","id":"i","net":"grpc","path":7} trailing)"),
                 R"([{"name":"g","type":"vmess","server":"a","port":"1","uuid":"i","alterId":0,"udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"grpc","grpc-opts":{"grpc-service-name":7}}])"},
        LinkCase{"vmess_json_tcp_type_http",
                 "vmess://" + b64(R"({"ps":"t","add":"a","port":1,"id":"i","net":"tcp","type":"http","host":"hh"})"),
                 R"([{"name":"t","type":"vmess","server":"a","port":1,"uuid":"i","alterId":0,"udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"http","http-opts":{"path":["/"],"headers":{"Host":["hh"]}}}])"},
        LinkCase{"vmess_json_ps_not_text_skipped", "vmess://" + b64(R"({"ps":1,"add":"a"})"), ""},
        LinkCase{"vmess_url_form", "vmess://u@v:1?encryption=zero#U",
                 R"([{"name":"U","type":"vmess","server":"v","port":"1","uuid":"u","udp":true,"xudp":true,"network":"tcp","alterId":0,"cipher":"zero"}])"},
        LinkCase{"whole_body_base64_wrapped_at_76",
                 [] {
                   std::string enc = b64("trojan://pw@h:1#A\ntrojan://pw@h:2#B");
                   std::string wrapped;
                   // Cuts the text into lines of up to 76 characters, each ended by a line break
                   // that the decoder has to drop. The 35 bytes of this body encode to 48
                   // characters, so the break comes once, at the end.
                   for (size_t i = 0; i < enc.size(); i += 76) wrapped += enc.substr(i, 76) + "\n";
                   return wrapped;
                 }(),
                 R"([{"name":"A","type":"trojan","server":"h","port":"1","password":"pw","udp":true,"skip-cert-verify":false,"client-fingerprint":"chrome"},
                     {"name":"B","type":"trojan","server":"h","port":"2","password":"pw","udp":true,"skip-cert-verify":false,"client-fingerprint":"chrome"}])"},
        LinkCase{"crlf_lines_and_leading_blank_skipped",
                 "tuic://a@h:1#A\r\n  tuic://b@h:2#B\r\ntuic://c@h:3#C  \r\n",
                 R"([{"name":"A","type":"tuic","server":"h","port":"1","udp":true,"token":"a"},
                     {"name":"C","type":"tuic","server":"h","port":"3","udp":true,"token":"c"}])"},
        LinkCase{"unique_names_generated_not_recorded",
                 "tuic://a@h:1#N\ntuic://a@h:1#N\ntuic://a@h:1#N\ntuic://a@h:1#N-01",
                 R"([{"name":"N","type":"tuic","server":"h","port":"1","udp":true,"token":"a"},
                     {"name":"N-01","type":"tuic","server":"h","port":"1","udp":true,"token":"a"},
                     {"name":"N-02","type":"tuic","server":"h","port":"1","udp":true,"token":"a"},
                     {"name":"N-01","type":"tuic","server":"h","port":"1","udp":true,"token":"a"}])"},
        LinkCase{"yaml_of_another_shape_fails", "proxies:\n  - name: a\n    type: ss\n", ""},
        LinkCase{"unknown_scheme_and_bad_url_fail", "foo://x\nss://%zz@h:1\n", ""}),
    [](const auto& info) { return info.param.name; });

// Covers the choice by length and the two alphabets of TryDecodeBase64. "YQ" has 2 characters and
// is read without padding, "YQ==" with it; "Y\r\nQ==" counts as 4 once the breaks are skipped.
// "abcde" leaves a single character over and fails. "-_8" fails in the standard alphabet and gives
// the bytes fb ff in the URL-safe one. In "YR==" the last four bits of "R" are unused, and
// although one of them is set the result is still "a".
TEST(Base64, Forms) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"YQ", "a"}, {"YQ==", "a"}, {"YWJj", "abc"}, {"abcde", std::nullopt},
                                         {"-_8", "\xfb\xff"}, {"Y\r\nQ==", "a"}, {"YR==", "a"}}) {
    auto got = TryDecodeBase64(c.in);
    // Both sides must agree on success before either is read, so this check ends the test at the
    // first mismatch instead of going on to an empty value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().message(), "invalid base64-encoded string");
    }
  }
}

// The host is random, so the shape is checked over 50 draws. The fixed positions follow from the
// parts: characters 0 to 2, the dashes at 3 to 5, two characters, the dash at 8, eight characters,
// and the suffix from 17 on.
TEST(RandHost, ShapeAndSuffix) {
  for (int i = 0; i < 50; ++i) {
    const std::string h = RandHost();
    // Must hold before the slices below: more than 17 characters means that there is a suffix at
    // all and that every index used here exists.
    ASSERT_GT(h.size(), 17u);
    EXPECT_EQ(h.substr(3, 3), "---");
    EXPECT_EQ(h[8], '-');
    const std::string suffix = h.substr(17);
    const auto& t = HostSuffixes();
    // The suffix is compared as a whole with the table, so its leading "." or "-" has to be there
    // too.
    EXPECT_NE(std::find(t.begin(), t.end(), suffix), t.end()) << h;
  }
}

// Pins the make-up of the table: 191 Windows and 45 Android agents out of 250, which leaves 14 for
// the other platforms. Changing a loop limit in makeUserAgents means changing these numbers as
// well.
TEST(UserAgents, TableShape) {
  const auto& t = UserAgents();
  ASSERT_EQ(t.size(), 250u);
  size_t windows = 0, android = 0;
  for (const auto& ua : t) {
    EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (")) << ua;
    EXPECT_NE(ua.find("Chrome/"), std::string::npos) << ua;
    // The comparison adds 0 or 1. The Android entries are counted by "Android" and not by "Linux",
    // because one of the other platforms is a Linux desktop.
    windows += ua.find("Windows") != std::string::npos;
    android += ua.find("Android") != std::string::npos;
  }
  EXPECT_EQ(windows, 191u);
  EXPECT_EQ(android, 45u);
  // A caller's own agent has to survive SetUserAgent unchanged; the map without the key, further
  // down, has to receive one from the table.
  std::map<std::string, std::vector<std::string>> h{{"User-Agent", {"mine"}}};
  SetUserAgent(h);
  EXPECT_EQ(h["User-Agent"], std::vector<std::string>{"mine"});
  std::map<std::string, std::vector<std::string>> empty;
  SetUserAgent(empty);
  // at(0) throws if the list was left empty, so a missing value shows up as a failed test and not
  // as a read past the end.
  EXPECT_NE(std::find(t.begin(), t.end(), empty["User-Agent"].at(0)), t.end());
}

// A bad escape sits in a password or a UUID as often as anywhere: the error gives the length
// of what it could not read, not the text.
TEST(Unescape, ErrorsGiveTheLengthNotTheText) {
  // The length runs from the "%" over at most the two characters after it: "%zz" gives 3, "%4" at
  // the end gives 2 and a lone "%" gives 1. The readable text before it is not counted.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"s3cr%zzet", "invalid URL escape (length 3)"},
      {"s3cret%4", "invalid URL escape (length 2)"},
      {"s3cret%", "invalid URL escape (length 1)"},
  };
  for (const auto& c : cases) {
    auto r = Unescape(c.in, false);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // With the second argument true, "+" and "%20" both turn into a blank, as in form values. The
  // cases above pass false, the setting for text in which "+" stands for itself.
  auto ok = Unescape("a%20b+c", true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a b c");
}

// A bad link's warning never carries its secrets.
TEST(Convert, WarningRedactsUserInfo) {
  // The level is lowered and the subscription opened before the conversion runs, so that the
  // warning it logs is let through and has a receiver.
  log::SetLevel(log::LogLevel::Debug);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  (void)ConvertsV2Ray("vless://secret-uuid@v?type=ws#x");
  std::vector<std::string> lines;
  // Takes out events until none is waiting; the work is done in the callback, so the loop body
  // stays empty. It does not block, which means that the warning must already be queued when the
  // conversion returns.
  while ((*sub)->try_receive([&](error_code, log::Event e) { lines.push_back(e.Payload); })) {
  }
  log::UnSubscribe(*sub);
  // One bad link must give exactly one line. The check also guards the read of lines[0] below.
  ASSERT_EQ(lines.size(), 1u);
  // The link has a user, a query and a fragment, but no port. The expected text shows the user as
  // "***", ends after the host and names the empty port as the reason, so neither "secret-uuid"
  // nor the rest of the link reaches the log.
  EXPECT_EQ(lines[0], "error:url.Port() is empty line:vless://***@v");
}

}  // namespace
}  // namespace lunvo::common::convert
