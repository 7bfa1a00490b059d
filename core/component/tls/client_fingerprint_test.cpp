/*
 * Checks the name lookup and its log lines, the random pick, the settings conversion and the two
 * hello rewrites. No test runs a handshake: hellos are built, parsed back from their raw bytes and
 * compared with the hello before the rewrite or with fixed bytes. The global fingerprint, the
 * random pick and the name table are shared by every test in the process. Tests that set the
 * global name therefore clear it again, and the test of the random pick cannot expect one
 * particular browser.
 */
#include "component/tls/client_fingerprint.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/base/testing/testing.h"
#include "component/tlsclient/hello_test_util.h"
#include "testing/log_capture.h"

namespace lunvo::component::tls {
namespace {

using tlsclient::testutil::KeyShares;
using tlsclient::testutil::ParseHello;
using tlsclient::testutil::U16s;

// One lookup and all it should produce. Rows with found false leave client and version empty,
// because the lookup then returns a default identity.
struct LookupCase {
  std::string name;   // case name
  std::string input;  // fingerprint name given
  bool found;
  std::string client, version;
  std::string debug_line;  // "" : no debug line expected
  std::string warn_line;   // "" : no warning expected
};

class GetFingerprintTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GetFingerprintTest, GivesIdentityAndLogs) {
  const LookupCase& c = GetParam();
  // Without this, a name left by another test would answer the row whose input is empty.
  SetGlobalClientFingerprint("");
  lunvo::testing::LogCapture logs;
  auto [id, found] = GetFingerprint(c.input);
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(id.Client, c.client);
  EXPECT_EQ(id.Version, c.version);
  const auto debug = logs.Lines(log::LogLevel::Debug);
  const auto warn = logs.Lines(log::LogLevel::Warning);
  // The whole list of lines is compared, so an extra debug line fails the row as surely as a
  // missing one. An empty expected string stands for an empty list, not for one blank line.
  EXPECT_EQ(debug, c.debug_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debug_line});
  EXPECT_EQ(warn, c.warn_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warn_line});
}

// The name "random" has no row because its identity differs from one process to the next. The case
// names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, GetFingerprintTest,
    ::testing::Values(
        LookupCase{"empty", "", false, "", "", "", ""}, LookupCase{"none", "none", false, "", "", "", ""},
        LookupCase{"upper_case_is_unknown", "Chrome", false, "", "", "", "wrong clientFingerprint:Chrome"},
        LookupCase{"chrome", "chrome", true, "Chrome", "133", "use specified fingerprint:Chrome", ""},
        LookupCase{"firefox", "firefox", true, "Firefox", "120", "use specified fingerprint:Firefox", ""},
        LookupCase{"safari", "safari", true, "Safari", "16.0", "use specified fingerprint:Safari", ""},
        LookupCase{"ios", "ios", true, "iOS", "14", "use specified fingerprint:iOS", ""},
        LookupCase{"android", "android", true, "Android", "11", "use specified fingerprint:Android", ""},
        LookupCase{"edge", "edge", true, "Edge", "85", "use specified fingerprint:Edge", ""},
        LookupCase{"b360", "360", true, "360Browser", "7.5", "use specified fingerprint:360Browser", ""},
        LookupCase{"qq", "qq", true, "QQBrowser", "11.1", "use specified fingerprint:QQBrowser", ""},
        LookupCase{"chrome120", "chrome120", true, "Chrome", "120", "use specified fingerprint:Chrome", ""},
        LookupCase{"firefox120", "firefox120", true, "Firefox", "120", "use specified fingerprint:Firefox", ""},
        LookupCase{"safari16", "safari16", true, "Safari", "16.0", "use specified fingerprint:Safari", ""},
        LookupCase{"chrome_psk", "chrome_psk", true, "Chrome", "100_PSK", "use specified fingerprint:Chrome", ""},
        LookupCase{"chrome_psk_shuffle", "chrome_psk_shuffle", true, "Chrome", "106", "use specified fingerprint:Chrome", ""},
        LookupCase{"chrome_padding_psk_shuffle", "chrome_padding_psk_shuffle", true, "Chrome", "114_PSK",
                   "use specified fingerprint:Chrome", ""},
        LookupCase{"chrome_pq", "chrome_pq", true, "Chrome", "115_PQ", "use specified fingerprint:Chrome", ""},
        LookupCase{"chrome_pq_psk", "chrome_pq_psk", true, "Chrome", "115_PQ_PSK", "use specified fingerprint:Chrome", ""},
        LookupCase{"randomized", "randomized", true, "Randomized", "0", "use specified fingerprint:Randomized", ""},
        LookupCase{"unknown", "netscape", false, "", "", "", "wrong clientFingerprint:netscape"}),
    [](const auto& info) { return info.param.name; });

TEST(ClientFingerprintTest, EmptyNameReadsTheGlobalFingerprint) {
  SetGlobalClientFingerprint("firefox");
  auto [id, found] = GetFingerprint("");
  // Cleared before the checks, so the process-wide name is reset whatever they find; id and found
  // are already copies.
  SetGlobalClientFingerprint("");
  EXPECT_TRUE(found);
  EXPECT_EQ(id.Client, "Firefox");
  SetGlobalClientFingerprint("none");
  EXPECT_FALSE(GetFingerprint("").second);
  SetGlobalClientFingerprint("");
}

// Any of the four drawable browsers is accepted, since the pick may be a different one in each
// run. What must hold is that both lookups return the same identity.
TEST(ClientFingerprintTest, RandomIsPickedOncePerProcess) {
  lunvo::testing::LogCapture logs;
  auto [a, fa] = GetFingerprint("random");
  auto [b, fb] = GetFingerprint("random");
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.Client == "Chrome" || a.Client == "Safari" || a.Client == "iOS" || a.Client == "Firefox") << a.Client;
  // Each lookup logs this line, hence two. The draw itself logs a differently worded line with the
  // table name, such as "chrome" rather than "Chrome".
  EXPECT_EQ(logs.Count("use initial random HelloID:" + a.Client), 2);
}

TEST(ClientFingerprintTest, RandomPickFollowsItsWeights) {
  // The fixed seed gives the same draws on each run with a given standard library, so the result
  // does not flicker between runs.
  std::mt19937 rng(12345);
  std::map<std::string, int> counts;
  constexpr int kDraws = 120000;
  for (int i = 0; i < kDraws; ++i) {
    ++counts[DrawRandomFingerprintName([&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); })];
  }
  // Counting the keys shows that all four names were drawn and no other name ever was.
  EXPECT_EQ(counts.size(), 4u);
  // Weights 6, 3, 2, 1 of 12; a tolerance of 1% of the draws is > 10 standard deviations.
  for (auto [name, weight] : {std::pair{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}}) {
    // The expected counts are 60000, 30000, 20000 and 10000, each allowed to be off by 1200.
    EXPECT_NEAR(counts[name], kDraws * weight / 12, kDraws / 100) << name;
  }
}

// Two lookups must carry the same seed, and that seed must settle the shape of the hello. The
// template is made separately for each identity, so a choice that did not come from the seed could
// show up as a different extension list.
TEST(ClientFingerprintTest, RandomizedKeepsOneShapeForTheProcess) {
  auto [id, found] = GetFingerprint("randomized");
  ASSERT_TRUE(found && id.seed && id.weights);
  EXPECT_EQ(id.weights->TLSVersMax_TLS13, 1);
  EXPECT_EQ(id.weights->FirstKeyShare_P256, 0);
  auto [again, _] = GetFingerprint("randomized");
  EXPECT_EQ(*again.seed, *id.seed);
  auto a = tlsclient::BuildHello(*tlsclient::TemplateFor(id), "example.com", {});
  auto b = tlsclient::BuildHello(*tlsclient::TemplateFor(again), "example.com", {});
  ASSERT_TRUE(a && b);
  // Only the extension types and their order are compared, because each hello has its own random
  // bytes.
  EXPECT_EQ(ParseHello(a->raw)->types(), ParseHello(b->raw)->types());
}

// Fills a source configuration, converts it, then checks three things: the values arrive, the
// wrapped hooks reach the source's hooks with their arguments, and later changes to the copy do
// not reach the source.
TEST(ClientFingerprintTest, UConfigCopiesAndLeavesTheSourceUnchanged) {
  Config src;
  src.ServerName = "example.com";
  src.NextProtos = {"h2", "http/1.1"};
  src.InsecureSkipVerify = true;
  src.CipherSuites = {0xc02f};
  src.MinVersion = VersionTLS12;
  src.MaxVersion = VersionTLS13;
  src.CurvePreferences = {0x001d, 0x0017};
  src.SessionTicketsDisabled = true;
  src.EncryptedClientHelloConfigList = {0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00};
  src.Certificates = {Certificate{{"leaf-der", "ca-der"}, "key-der"}};
  src.EncryptedClientHelloKeysList = {{{1, 2, 3}, {4, 5}, true}};
  src.RootCAs = std::make_shared<CertPool>();
  int verify_calls = 0;
  src.VerifyConnection = [&](const ConnectionState& st) -> Result<void> {
    ++verify_calls;
    // Fails unless the wrapper hands over the state it was given, so the success checked below
    // also proves that the argument arrived.
    if (st.ServerName != "example.com") return Fail("wrong state");
    return {};
  };
  src.GetClientCertificate = [](const CertificateRequestInfo& info) -> Result<CertificatePtr> {
    // Works like the check above: a wrapper that lost the request's version would get an error
    // here instead of a certificate.
    if (info.Version != VersionTLS13) return Fail("version not carried");
    return std::make_shared<const Certificate>(Certificate{{"client"}, "client-key"});
  };
  const auto ech_before = src.EncryptedClientHelloConfigList;
  UConfigT u = UConfig(src);
  EXPECT_EQ(u.ServerName, src.ServerName);
  EXPECT_EQ(u.NextProtos, src.NextProtos);
  EXPECT_TRUE(u.InsecureSkipVerify);
  EXPECT_EQ(u.CipherSuites, src.CipherSuites);
  EXPECT_EQ(u.MinVersion, VersionTLS12);
  EXPECT_EQ(u.MaxVersion, VersionTLS13);
  EXPECT_EQ(u.CurvePreferences, src.CurvePreferences);
  EXPECT_TRUE(u.SessionTicketsDisabled);
  EXPECT_EQ(u.EncryptedClientHelloConfigList, ech_before);
  // These are shared pointers, so equality means that both configurations use the same pool
  // object, not an equal copy.
  EXPECT_EQ(u.RootCAs, src.RootCAs);
  ASSERT_EQ(u.Certificates.size(), 1u);
  EXPECT_EQ(u.Certificates[0].Chain, src.Certificates[0].Chain);
  ASSERT_EQ(u.EncryptedClientHelloKeys.size(), 1u);
  EXPECT_TRUE(u.EncryptedClientHelloKeys[0].SendAsRetry);
  ConnectionState st;
  st.ServerName = "example.com";
  EXPECT_TRUE(u.VerifyConnection(st));
  // The wrapper holds a copy of the hook, but the hook captured the counter by reference, so a
  // call through u is counted here.
  EXPECT_EQ(verify_calls, 1);
  CertificateRequestInfo req;
  req.Version = VersionTLS13;
  auto cert = u.GetClientCertificate(req);
  ASSERT_TRUE(cert && *cert);
  EXPECT_EQ((*cert)->Chain, std::vector<std::string>{"client"});
  EXPECT_FALSE(u.GetCertificate) << "hooks absent in the source stay absent";
  // Changing the copy leaves the source as it was.
  u.EncryptedClientHelloConfigList.push_back(9);
  u.NextProtos.push_back("x");
  u.Certificates[0].Chain.clear();
  EXPECT_EQ(src.EncryptedClientHelloConfigList, ech_before);
  EXPECT_EQ(src.NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  // Still the leaf and the CA: clearing the chain in u touched only its own copy.
  EXPECT_EQ(src.Certificates[0].Chain.size(), 2u);
}

TEST(ClientFingerprintTest, UConfigTakesTheRootsOfTheSourceAtTheCall) {
  Config src;
  src.RootCAs = std::make_shared<CertPool>();
  // The text "x" is no certificate, but the constructor only stores and compares strings; parsing
  // waits until Store is called, which this test never does.
  auto current = std::make_shared<const CertPool>(std::vector<std::string>{"x"});
  // Captures by reference, so assigning to current below changes what the next conversion sees.
  src.GetRootCAs = [&current] { return current; };
  EXPECT_EQ(UConfig(src).RootCAs, current);
  current = nullptr;
  // A null pool from GetRootCAs is taken as the answer; there is no fallback to src.RootCAs, which
  // is still set.
  EXPECT_EQ(UConfig(src).RootCAs, nullptr);
}

// An identity and whether its own hello already has an ALPN extension, which decides if the
// rewrite replaces or appends.
struct RewriteCase {
  std::string name;
  ClientHelloID id;
  bool had_alpn;
};
class WebsocketRewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(WebsocketRewriteTest, ForcesHttp11) {
  const RewriteCase& c = GetParam();
  UConfigT cfg;
  cfg.ServerName = "example.com";
  // A separate hello from the same template, left without the rewrite, to compare extension counts
  // with.
  auto before = tlsclient::BuildHello(*tlsclient::TemplateFor(c.id), "example.com", {});
  auto conn = UClient(std::make_unique<common::base::testing::InertConn<>>(), cfg, c.id);
  ASSERT_TRUE(BuildWebsocketHandshakeState(*conn));
  auto h = ParseHello(conn->Hello()->raw);
  ASSERT_TRUE(h);
  // The ALPN body is a two-byte list length, then a one-byte name length, then the name:
  // "http/1.1" has 8 bytes, and with its length byte the list has 9.
  const tlsclient::Bytes want = {0x00, 0x09, 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  ASSERT_NE(h->find(tlsclient::kExtALPN), nullptr);
  EXPECT_EQ(h->find(tlsclient::kExtALPN)->body, want);
  const auto types = h->types();
  if (!c.had_alpn) {
    EXPECT_EQ(types.back(), tlsclient::kExtALPN) << "appended as the last extension";
    EXPECT_EQ(types.size(), ParseHello(before->raw)->types().size() + 1);
  } else {
    // Exactly one, so the rewrite changed the existing extension and did not add a second.
    EXPECT_EQ(std::ranges::count(types, tlsclient::kExtALPN), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Identities, WebsocketRewriteTest,
                         ::testing::Values(RewriteCase{"android_without_alpn", {"Android", "11"}, false},
                                           RewriteCase{"chrome_with_alpn", {"Chrome", "133"}, true},
                                           RewriteCase{"safari_with_alpn", {"Safari", "16.0"}, true}),
                         [](const auto& info) { return info.param.name; });

// Compares one connection's hello before and after the rewrite. The rewrite calls
// BuildHandshakeState again, and the test relies on that call keeping the hello already built:
// fresh keys would make the remaining key shares differ.
TEST(ClientFingerprintTest, RemovingTheHybridGroupKeepsEverythingElseInPlace) {
  UConfigT cfg;
  cfg.ServerName = "example.com";
  auto conn = UClient(std::make_unique<common::base::testing::InertConn<>>(), cfg, {"Chrome", "133"});
  ASSERT_TRUE(conn->BuildHandshakeState());
  const auto before = *ParseHello(conn->Hello()->raw);
  ASSERT_TRUE(BuildRemovedX25519MLKEM768HandshakeState(*conn));
  const auto after = *ParseHello(conn->Hello()->raw);
  auto groups_before = U16s(before.find(tlsclient::kExtSupportedGroups)->body, 2);
  std::erase(groups_before, tlsclient::kGroupX25519MLKEM768);
  EXPECT_EQ(U16s(after.find(tlsclient::kExtSupportedGroups)->body, 2), groups_before);
  auto shares_before = KeyShares(before.find(tlsclient::kExtKeyShare)->body);
  // The hybrid share is taken out of the expected list by its group, the first member of the pair.
  // The other shares must match in content and order.
  std::erase_if(shares_before, [](auto s) { return s.first == tlsclient::kGroupX25519MLKEM768; });
  EXPECT_EQ(KeyShares(after.find(tlsclient::kExtKeyShare)->body), shares_before);
  // The smaller hello may now fall in the padding window, where the browser pads it.
  auto after_types = after.types();
  if (!after_types.empty() && after_types.back() == tlsclient::kExtPadding) {
    // Padding is dropped from the list only when it comes last, so that the types can be compared
    // with the earlier ones; a padding extension anywhere else stays in the comparison.
    after_types.pop_back();
    EXPECT_LE(conn->Hello()->raw.size(), 516u);
  }
  EXPECT_EQ(after_types, before.types());
  // The private key must go along with its share, or the client would hold a key for a group it no
  // longer offers.
  EXPECT_EQ(conn->Hello()->FindKey(tlsclient::kGroupX25519MLKEM768), nullptr);
  ASSERT_NE(conn->Hello()->FindKey(tlsclient::kGroupX25519), nullptr);
  // The classic X25519 key is the one the hello still carries.
  const auto ks = after.find(tlsclient::kExtKeyShare)->body;
  // Finding this public key inside the key share bytes shows that the private key still held
  // belongs to a share the hello sends.
  const auto pub = conn->Hello()->FindKey(tlsclient::kGroupX25519)->Public();
  EXPECT_NE(std::search(ks.begin(), ks.end(), pub.begin(), pub.end()), ks.end());
}

// The plain connection is not a UConn, so the cast inside fails and a default state comes back.
TEST(ClientFingerprintTest, StateOfAPlainConnectionIsEmpty) {
  common::base::testing::InertConn<> plain;
  const ConnectionState st = GetTLSConnectionState(&plain);
  EXPECT_EQ(st.Version, 0);
  EXPECT_FALSE(st.HandshakeComplete);
  EXPECT_TRUE(st.PeerCertificates.empty());
}

}  // namespace
}  // namespace lunvo::component::tls
