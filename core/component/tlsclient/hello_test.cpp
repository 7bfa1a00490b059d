// Every identity's hello against the published fingerprints of its browser, read back by our
// own parser, the engine's TLS sniffer and tshark.
#include "component/tlsclient/hello.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "component/sniffer/tls.h"
#include "component/tls/tls_testing.h"
#include "component/tlsclient/hello_test_util.h"

namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;

// A host name long enough that Chrome 120's ECH GREASE never lets padding fire.
const std::string kLongHost = "a-rather-long-host-name.example.com";

struct IdentityCase {
  std::string name;
  ClientHelloID id;
  std::string ja4;
  std::string ja3{};   // MD5 of the JA3 string; empty for permuted identities
  std::string ja3n{};  // MD5 with the extensions sorted; empty: not published
  std::vector<std::pair<uint16_t, size_t>> key_shares{};  // GREASE entries as 0x0a0a
  bool shuffled = false;
  size_t session_id_len = 32;
};

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

Bytes record(const Bytes& msg) {
  Writer w;
  w.u8(0x16);
  w.u16(0x0301);
  w.u16(static_cast<uint16_t>(msg.size()));
  w.raw(msg);
  return w.take();
}

std::string ja3n(const ParsedHello& h) {
  ParsedHello sorted = h;
  std::ranges::sort(sorted.exts, {}, &ParsedExt::type);
  return Md5Hex(JA3(sorted));
}

TEST_P(IdentityTest, MatchesPublishedFingerprints) {
  const IdentityCase& c = GetParam();
  auto tmpl = TemplateFor(c.id);
  ASSERT_TRUE(tmpl) << tmpl.error().message();
  auto st = BuildHello(*tmpl, kLongHost, {});
  ASSERT_TRUE(st) << st.error().message();
  auto h = ParseHello(st->raw);
  ASSERT_TRUE(h);
  EXPECT_EQ(JA4(*h), c.ja4);
  if (!c.ja3.empty()) {
    EXPECT_EQ(Md5Hex(JA3(*h)), c.ja3) << JA3(*h);
  }
  if (!c.ja3n.empty()) {
    EXPECT_EQ(ja3n(*h), c.ja3n);
  }
  EXPECT_EQ(h->session_id.size(), c.session_id_len);

  std::vector<std::pair<uint16_t, size_t>> shares;
  if (auto* ks = h->find(kExtKeyShare)) {
    for (auto [g, len] : KeyShares(ks->body)) shares.push_back({IsGrease(g) ? kGreasePlaceholder : g, len});
  }
  EXPECT_EQ(shares, c.key_shares);
  // GREASE: where the browser puts it, the same value in groups and key shares.
  const bool grease = IsGrease(h->ciphers.front());
  if (grease) {
    EXPECT_TRUE(IsGrease(h->exts.front().type));
    EXPECT_NE(h->exts.front().type, [&] {
      for (const auto& e : h->exts | std::views::drop(1)) {
        if (IsGrease(e.type)) return e.type;
      }
      return uint16_t{0};
    }());
    const auto groups = U16s(h->find(kExtSupportedGroups)->body, 2);
    EXPECT_TRUE(IsGrease(groups.front()));
    EXPECT_EQ(KeyShares(h->find(kExtKeyShare)->body).front().first, groups.front());
  }
  for (const auto& e : h->exts) {
    if (e.type == kExtPadding) {
      EXPECT_EQ(st->raw.size(), 512u) << "padding grows a hello to 512 bytes";
    }
  }
  // The engine's sniffer reads the name back from the record.
  const Bytes rec = record(st->raw);
  auto sni = sniffer::SniffTLS(std::as_bytes(std::span(rec)));
  ASSERT_TRUE(sni) << sni.error().message();
  EXPECT_EQ(*sni, kLongHost);

  // Permuted identities give a different order across connections; fixed ones never do.
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 20; ++i) {
    auto again = BuildHello(*tmpl, kLongHost, {});
    ASSERT_TRUE(again);
    auto p = ParseHello(again->raw);
    std::vector<uint16_t> types;
    for (uint16_t t : p->types()) types.push_back(IsGrease(t) ? kGreasePlaceholder : t);
    orders.insert(types);
    EXPECT_EQ(JA4(*p), c.ja4);
  }
  EXPECT_EQ(orders.size() > 1, c.shuffled);
}

constexpr uint16_t G = kGreasePlaceholder;

INSTANTIATE_TEST_SUITE_P(
    Browsers, IdentityTest,
    ::testing::Values(
        IdentityCase{"chrome133", {"Chrome", "133"}, "t13d1516h2_8daaf6152771_d8a2da3f94cd", "",
                     "8e19337e7524d2573be54efb2b0784c9", {{G, 1}, {0x11ec, 1216}, {0x1d, 32}}, true, 32},
        IdentityCase{"chrome120", {"Chrome", "120"}, "t13d1516h2_8daaf6152771_02713d6af862", "",
                     "473f0e7c0b6a0f7b049072f4e683068b", {{G, 1}, {0x1d, 32}}, true, 32},
        IdentityCase{"chrome115pq", {"Chrome", "115_PQ"}, "t13d1515h2_8daaf6152771_f37e75b10bcc", "",
                     "3467ad436e2fe699dbf70201e4df5c59", {{G, 1}, {0x6399, 1216}, {0x1d, 32}}, true, 32},
        // Without a cached ticket the PSK identities send what their siblings send.
        IdentityCase{"chrome115pq_psk", {"Chrome", "115_PQ_PSK"}, "t13d1515h2_8daaf6152771_f37e75b10bcc", "", "",
                     {{G, 1}, {0x6399, 1216}, {0x1d, 32}}, true, 32},
        IdentityCase{"chrome106", {"Chrome", "106"}, "t13d1516h2_8daaf6152771_e5627efa2ab1", "",
                     "aa56c057ad164ec4fdcb7a5a283be9fc", {{G, 1}, {0x1d, 32}}, true, 32},
        IdentityCase{"chrome114psk", {"Chrome", "114_PSK"}, "t13d1516h2_8daaf6152771_e5627efa2ab1", "",
                     "aa56c057ad164ec4fdcb7a5a283be9fc", {{G, 1}, {0x1d, 32}}, true, 32},
        IdentityCase{"chrome100psk", {"Chrome", "100_PSK"}, "t13d1516h2_8daaf6152771_e5627efa2ab1",
                     "cd08e31494f9531f560d64c695473da9", "aa56c057ad164ec4fdcb7a5a283be9fc", {{G, 1}, {0x1d, 32}}, false, 32},
        IdentityCase{"edge85", {"Edge", "85"}, "t13d1515h2_8daaf6152771_de4a06bb82e3", "b32309a26951912be7dba376398abc3b",
                     "821cb817a47514f1db4ece75531b7610", {{G, 1}, {0x1d, 32}}, false, 32},
        IdentityCase{"qq11", {"QQBrowser", "11.1"}, "t13d1516h2_8daaf6152771_e5627efa2ab1",
                     "cd08e31494f9531f560d64c695473da9", "aa56c057ad164ec4fdcb7a5a283be9fc", {{G, 1}, {0x1d, 32}}, false, 32},
        IdentityCase{"firefox120", {"Firefox", "120"}, "t13d1715h2_5b57614c22b0_5c2c66f702b0",
                     "b5001237acdf006056b409cc433726b0", "6de49d1869679eda9dccc6c9057cfd94", {{0x1d, 32}, {0x17, 65}}, false, 32},
        IdentityCase{"safari16", {"Safari", "16.0"}, "t13d2014h2_a09f3c656075_14788d8d241b",
                     "773906b0efdefa24a7f2b8eb6985bf37", "44f7ed5185d22c92b96da72dbe68d307", {{G, 1}, {0x1d, 32}}, false, 32},
        IdentityCase{"ios14", {"iOS", "14"}, "t13d2613h2_2802a3db6c62_845d286b0d67", "656b9a2f4de6ed4909e157482860ab3d",
                     "4e732e0294d23442159b756947e9daba", {{G, 1}, {0x1d, 32}}, false, 32},
        IdentityCase{"android11", {"Android", "11"}, "t12d120700_d34a8e72043a_036209cd1ead",
                     "6c0f0a346dcd84cb4b97a0d9382c53fd", "f2e4dc425e3499816741174a196a9415", {}, false, 0},
        IdentityCase{"browser360", {"360Browser", "7.5"}, "t12d2010s2_0bf03fa604e3_736b2a1ed4d3",
                     "c405bbbe31c0e53ac4c8448355b2af5b", "c6d0a45dd24e4d3f405ceca8633a10ad", {}, false, 0}),
    [](const auto& info) { return info.param.name; });

TEST(HelloTest, PaddingFollowsTheRuleForShortNames) {
  // Chrome 100's fixed hello is U = 293 + L bytes before padding: 256 <= U <= 507 grows to 512,
  // 508 <= U <= 511 gets one byte of padding (U + 5), longer hellos none.
  struct Row {
    std::string host;
    size_t want_size;
  };
  for (const Row& r : {Row{"a.io", 512}, Row{std::string(214, 'a'), 512}, Row{std::string(215, 'a'), 513},
                       Row{std::string(218, 'a'), 293 + 218 + 5}, Row{std::string(219, 'a'), 293 + 219},
                       Row{std::string(230, 'a'), 293 + 230}}) {
    auto st = BuildHello(*TemplateFor({"Chrome", "100_PSK"}), r.host, {});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->raw.size(), r.want_size) << r.host.size();
  }
}

TEST(HelloTest, IpLiteralSendsNoServerName) {
  auto st = BuildHello(*TemplateFor({"Chrome", "133"}), "127.0.0.1", {});
  ASSERT_TRUE(st);
  auto h = ParseHello(st->raw);
  EXPECT_EQ(h->find(kExtServerName), nullptr);
  EXPECT_EQ(JA4(*h).substr(0, 10), "t13i1515h2");
}

TEST(HelloTest, ConfiguredProtocolsReplaceTheTemplatesList) {
  auto st = BuildHello(*TemplateFor({"Chrome", "133"}), kLongHost, {"http/1.1"});
  ASSERT_TRUE(st);
  auto h = ParseHello(st->raw);
  const Bytes want = {0x00, 0x09, 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  EXPECT_EQ(h->find(kExtALPN)->body, want);
}

TEST(HelloTest, HelloRetryKeepsOrderAndGreaseAndSharesOnlyTheAskedGroup) {
  auto st = BuildHello(*TemplateFor({"Chrome", "106"}), "a.io", {});
  ASSERT_TRUE(st);
  const auto first = *ParseHello(st->raw);
  ASSERT_TRUE(RetryHello(*st, kGroupP256, std::vector<uint8_t>{1, 2, 3}));
  const auto second = *ParseHello(st->raw);
  std::vector<uint16_t> want = first.types();
  std::erase(want, kExtPadding);
  want.insert(std::ranges::find(want, kExtKeyShare) + 1, kExtCookie);
  EXPECT_EQ(second.types(), want);
  EXPECT_EQ(second.ciphers, first.ciphers);
  EXPECT_EQ(second.random, first.random);
  EXPECT_EQ(KeyShares(second.find(kExtKeyShare)->body), (std::vector<std::pair<uint16_t, size_t>>{{kGroupP256, 65}}));
  EXPECT_EQ(second.find(kExtSupportedGroups)->body, first.find(kExtSupportedGroups)->body);
}

TEST(HelloTest, RandomizedShapeFollowsSeedAndWeights) {
  Weights w;
  w.TLSVersMax_TLS13 = 1;
  w.FirstKeyShare_P256 = 0;
  std::set<std::vector<uint16_t>> shapes;
  for (int i = 0; i < 40; ++i) {
    const Seed seed = NewPRNGSeed();
    const ClientHelloID id{"Randomized", "0", seed, w};
    auto a = BuildHello(*TemplateFor(id), kLongHost, {});
    auto b = BuildHello(*TemplateFor(id), kLongHost, {});
    ASSERT_TRUE(a && b);
    const auto pa = *ParseHello(a->raw), pb = *ParseHello(b->raw);
    // One seed, one shape; fresh random and keys each time.
    EXPECT_EQ(pa.types(), pb.types());
    EXPECT_EQ(pa.ciphers, pb.ciphers);
    EXPECT_NE(pa.random, pb.random);
    shapes.insert(pa.types());
    ASSERT_NE(pa.find(kExtSupportedVersions), nullptr) << "TLS 1.3 is always offered with these weights";
    const auto shares = KeyShares(pa.find(kExtKeyShare)->body);
    const auto groups = U16s(pa.find(kExtSupportedGroups)->body, 2);
    size_t classic = 0;
    while (classic < shares.size() && shares[classic].first == kGroupX25519MLKEM768) ++classic;
    ASSERT_LT(classic, shares.size());
    EXPECT_EQ(shares[classic].first, kGroupX25519) << "a P-256 share never comes first";
    for (auto [g, len] : shares) EXPECT_NE(std::ranges::find(groups, g), groups.end()) << "share without its group";
    for (uint16_t t : pa.types()) EXPECT_FALSE(IsGrease(t));
  }
  EXPECT_GT(shapes.size(), 30u);
}

// --- tshark reads our hellos back ------------------------------------------------------

// One raw-IP pcap file with a single TCP segment to port 443 carrying payload.
void writePcap(const std::string& path, const Bytes& payload) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(262144);
  u32(101);  // raw IP
  const uint32_t len = static_cast<uint32_t>(40 + payload.size());
  u32(1);
  u32(0);
  u32(len);
  u32(len);
  Bytes ip = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 1, 0x40, 0, 64, 6, 0, 0,
              127, 0, 0, 1, 127, 0, 0, 1};
  Bytes tcp = {0xc3, 0x50, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0};
  f.write(reinterpret_cast<const char*>(ip.data()), static_cast<long>(ip.size()));
  f.write(reinterpret_cast<const char*>(tcp.data()), static_cast<long>(tcp.size()));
  f.write(reinterpret_cast<const char*>(payload.data()), static_cast<long>(payload.size()));
}

std::string runCapture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class TsharkTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(TsharkTest, DissectsExtensionsAndGroupsInOrder) {
  const IdentityCase& c = GetParam();
  auto st = BuildHello(*TemplateFor(c.id), kLongHost, {});
  ASSERT_TRUE(st);
  const auto h = *ParseHello(st->raw);
  tls::tlstest::TempDir dir;
  const std::string pcap = dir.path() + "/hello.pcap";
  writePcap(pcap, record(st->raw));
  const std::string text = runCapture("timeout 60 tshark -o tls.desegment_ssl_records:TRUE -n -r " + pcap + " -V 2>/dev/null");
  ASSERT_NE(text.find("Handshake Type: Client Hello (1)"), std::string::npos) << text.substr(0, 2000);

  std::vector<uint16_t> ext_types;
  std::regex ext_re(R"(\n\s+Type: [^\n]*\((\d+)\)\n)");
  for (std::sregex_iterator it(text.begin(), text.end(), ext_re), end; it != end; ++it) {
    ext_types.push_back(static_cast<uint16_t>(std::stoi((*it)[1])));
  }
  EXPECT_EQ(ext_types, h.types());

  std::vector<uint16_t> groups;
  std::regex group_re(R"(Supported Group: [^\n]*\(0x([0-9a-f]{4})\))");
  for (std::sregex_iterator it(text.begin(), text.end(), group_re), end; it != end; ++it) {
    groups.push_back(static_cast<uint16_t>(std::stoi((*it)[1], nullptr, 16)));
  }
  EXPECT_EQ(groups, U16s(h.find(kExtSupportedGroups)->body, 2));
  EXPECT_NE(text.find("Server Name: " + kLongHost), std::string::npos);
  // tshark's own JA4 (when this version computes it) must agree with ours.
  if (auto at = text.find("JA4: "); at != std::string::npos) {
    EXPECT_EQ(text.substr(at + 5, c.ja4.size()), c.ja4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, TsharkTest,
    ::testing::Values(
        IdentityCase{"chrome133", {"Chrome", "133"}, "t13d1516h2_8daaf6152771_d8a2da3f94cd"},
        IdentityCase{"chrome114psk", {"Chrome", "114_PSK"}, "t13d1516h2_8daaf6152771_e5627efa2ab1"},
        IdentityCase{"firefox120", {"Firefox", "120"}, "t13d1715h2_5b57614c22b0_5c2c66f702b0"},
        IdentityCase{"safari16", {"Safari", "16.0"}, "t13d2014h2_a09f3c656075_14788d8d241b"},
        IdentityCase{"ios14", {"iOS", "14"}, "t13d2613h2_2802a3db6c62_845d286b0d67"},
        IdentityCase{"edge85", {"Edge", "85"}, "t13d1515h2_8daaf6152771_de4a06bb82e3"},
        IdentityCase{"qq11", {"QQBrowser", "11.1"}, "t13d1516h2_8daaf6152771_e5627efa2ab1"},
        IdentityCase{"android11", {"Android", "11"}, "t12d120700_d34a8e72043a_036209cd1ead"},
        IdentityCase{"browser360", {"360Browser", "7.5"}, "t12d2010s2_0bf03fa604e3_736b2a1ed4d3"},
        IdentityCase{"chrome115pq", {"Chrome", "115_PQ"}, "t13d1515h2_8daaf6152771_f37e75b10bcc"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient
