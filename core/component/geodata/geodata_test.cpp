/*
 * Tests the path from a list code or rule line to a matcher's answer, including how missing or
 * damaged data files are fetched. A fixture gives each test its own home directory and resets the
 * process-wide settings, marks and caches on both sides of it, since that state would otherwise
 * leak from one test to the next. Tests write small fixture files or serve them from a local
 * server, choose the mode, loader and addresses, and then call an initialiser, a matcher loader or
 * the rule parser. Results are judged by match answers, exact error texts, captured log lines and
 * the files left in the home directory.
 */
#include "component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "component/geodata/fetch.h"
#include "component/geodata/file_server_test.h"
#include "component/geodata/fixtures_test.h"
#include "component/mmdb/mmdb.h"
#include "rules/common/geodata.h"
#include "rules/parser.h"
#include "testing/log_capture.h"

namespace lunvo::component::geodata {
namespace {

using testing::TempHome;

// Dereferences the parse result without a check, so it takes valid address literals only.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// The script path is relative, so the tests must run from a directory beside mmdb. A failing
// ASSERT leaves this helper only; the calling test goes on and fails later on the missing file.
void makeMmdb(const TempHome& home, const std::string& kind, const std::string& name) {
  std::string cmd = "perl ../mmdb/testdata/make_mmdb.pl " + kind + " " + home.File(name);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Every test starts from the process's first state and installs the real geodata.
class Geo : public ::testing::Test {
protected:
  // The reset comes first so that the geodata is installed over start values, and a null fetcher
  // removes any replacement a test has set.
  void SetUp() override {
    ResetForTest();
    SetFetcher(nullptr);
    InstallGeoData();
  }
  // Runs after the test body has returned. Fetchers set by tests capture locals of that body by
  // reference, so they must be dropped here before anything could call them again.
  void TearDown() override {
    SetFetcher(nullptr);
    ResetForTest();
    rules::common::SetDefaultGeoData(nullptr);
  }
  // Puts a readable copy of all four data files under the names the initialisers look for, so a
  // test that calls this needs no download unless it damages or removes one.
  void writeAll() {
    home.WriteList("site", "GeoSite.dat", testing::kSiteList);
    home.WriteList("ip", "GeoIP.dat", testing::kIpList);
    makeMmdb(home, "maxmind", "geoip.ulvidb");
    makeMmdb(home, "geolite-asn", "ASN.mmdb");
  }
  // A new fixture object is made for each test, so no test sees files written by another.
  TempHome home;
};

// One rule line and the traffic it is tried on. A case fills either host or addr and leaves the
// other empty; geodataMode decides whether GEOIP reads the list file or the country database.
struct RuleCase {
  std::string name;
  std::string keyword, payload;
  bool geodataMode;
  std::string matcher;
  std::string host, addr;
  bool want;
};

class Rules : public Geo, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(Rules, MatchOnFixtures) {
  writeAll();
  const auto& c = GetParam();
  // Mode and matcher must be set before the rule is parsed, because parsing is what builds the
  // matcher from them.
  SetGeodataMode(c.geodataMode);
  SetSiteMatcher(c.matcher);
  // With "no-resolve" an address rule judges only the destination address given here and needs no
  // name lookup.
  auto rule = rules::ParseRule(c.keyword, c.payload, "DIRECT", {"no-resolve"});
  ASSERT_TRUE(rule) << rule.error().message();
  constant::Metadata m;
  m.Host = c.host;
  // Left unset for host cases, so these rules can match by name only.
  if (!c.addr.empty()) m.DstIP = ip(c.addr);
  // The callbacks do nothing, so a match can come only from the metadata filled in above.
  constant::RuleMatchHelper helper{[] {}, [] {}, nullptr};
  EXPECT_EQ((*rule)->Match(m, helper).first, c.want);
}

// Pairs of cases pin one property each: "a.qq.com" must miss because qq.com is listed as a full
// name, and "cn@ads" keeps baidu.com but drops qq.com, which lacks the attribute. Upper-case codes
// and attributes must behave like lower-case ones. The last argument turns the case name into the
// test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Lines, Rules,
    ::testing::Values(
        RuleCase{"SiteDomainSuccinct", "GEOSITE", "cn", false, "succinct", "www.baidu.com", "", true},
        RuleCase{"SiteDomainMph", "GEOSITE", "cn", false, "mph", "www.baidu.com", "", true},
        RuleCase{"SiteFullSubdomainMph", "GEOSITE", "CN", false, "hybrid", "a.qq.com", "", false},
        RuleCase{"SiteKeyword", "GEOSITE", "cn", false, "succinct", "m.taobao.io", "", true},
        RuleCase{"SiteRegex", "GEOSITE", "cn", false, "mph", "tmall.com", "", true},
        RuleCase{"SiteOther", "GEOSITE", "cn", false, "succinct", "example.org", "", false},
        RuleCase{"SiteAttrKeeps", "GEOSITE", "cn@ADS", false, "succinct", "baidu.com", "", true},
        RuleCase{"SiteAttrDrops", "GEOSITE", "cn@ads", false, "succinct", "qq.com", "", false},
        RuleCase{"IpListMode", "GEOIP", "CN", true, "succinct", "", "1.2.3.4", true},
        RuleCase{"IpListModeV6", "GEOIP", "cn", true, "succinct", "", "2001:db8::9", true},
        RuleCase{"IpListModeOutside", "GEOIP", "cn", true, "succinct", "", "8.8.8.8", false},
        RuleCase{"IpDatabase", "GEOIP", "CN", false, "succinct", "", "1.2.3.4", true},
        RuleCase{"IpDatabaseOther", "GEOIP", "cn", false, "succinct", "", "2001:db8::1", false},
        RuleCase{"Asn", "IP-ASN", "13335", false, "succinct", "", "1.2.3.4", true},
        RuleCase{"AsnOther", "IP-ASN", "13335", false, "succinct", "", "9.9.9.9", false}),
    [](const auto& i) { return i.param.name; });

// Each further attribute narrows the list: "cn" has 4 entries, "cn@ads" 2 and "cn@ads@x" 1. A
// blank attribute filters nothing, and one that no entry carries gives an empty matcher, not an
// error.
TEST_F(Geo, SiteCodeForms) {
  writeAll();
  struct Case {
    std::string code;
    std::string err;
    int64_t count;
  };
  for (const auto& c : std::vector<Case>{{"", "country code could not be empty", 0},
                                         {"!", "country code could not be empty", 0},
                                         {"@ads", "empty listname in rule: @ads", 0},
                                         {"jp", "", 0},
                                         {"cn", "", 4},
                                         {"cn@ads", "", 2},
                                         {"cn@ads@x", "", 1},
                                         {"cn@ @", "", 4},
                                         {"cn@nothing", "", 0}}) {
    auto m = LoadGeoSiteMatcher(c.code);
    // Its err field is empty although loading fails, so it must be handled before the branches
    // that read an empty err as success.
    if (c.code == "jp") {
      ASSERT_FALSE(m);
      // The text is built in two layers by the memory-conservative loader: the inner "list jp not
      // found in GeoSite.dat" and the by-path wrapper around it. The standard loader words this
      // differently, so the check also depends on the default loader.
      EXPECT_EQ(m.error().message(),
                "failed to decode geodata file: GeoSite.dat, base error: list jp not found in "
                "GeoSite.dat");
      continue;
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(m) << c.code;
      EXPECT_EQ(m.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(m) << c.code << ": " << m.error().message();
    EXPECT_EQ((*m)->Count(), c.count) << c.code;
  }
}

// Odd attribute forms still give a matcher and only warn. The exact count of two also proves that
// no other warning was logged.
TEST_F(Geo, WarningsOfAttributeForms) {
  writeAll();
  lunvo::testing::LogCapture logs;
  ASSERT_TRUE(LoadGeoSiteMatcher("cn@"));
  ASSERT_TRUE(LoadGeoSiteMatcher("cn@nothing"));
  auto w = logs.Lines(log::LogLevel::Warning);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "empty attribute list: cn@");
  EXPECT_EQ(w[1], "attribute match no rule: geosite: cn@nothing");
}

// A leading "!" inverts the answer but not the cache key, so "cn" and "!CN" must give opposite
// answers from one load.
TEST_F(Geo, NegatedCodeSharesTheCachedMatcher) {
  writeAll();
  lunvo::testing::LogCapture logs;
  auto pos = LoadGeoSiteMatcher("cn");
  auto neg = LoadGeoSiteMatcher("!CN");
  ASSERT_TRUE(pos && neg);
  for (auto h : {"baidu.com", "example.org", "qq.com"}) {
    EXPECT_NE((*pos)->MatchDomain(h), (*neg)->MatchDomain(h)) << h;
  }
  int loads = 0;
  // The comparison adds 0 or 1, so loads counts the exact log lines; a second load for "!CN" would
  // make it 2.
  for (const auto& l : logs.Lines(log::LogLevel::Info)) loads += l == "Load GeoSite rule: cn";
  EXPECT_EQ(loads, 1);
  SetGeodataMode(true);
  auto ipNeg = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(ipNeg);
  EXPECT_FALSE((*ipNeg)->MatchIp(ip("1.2.3.4")));
  EXPECT_TRUE((*ipNeg)->MatchIp(ip("8.8.8.8")));
  // An address of the other family that lies outside the listed ranges counts as a miss, which the
  // negation turns into a match.
  EXPECT_TRUE((*ipNeg)->MatchIp(ip("::1")));
  // Negation with no code after it is an error, not a matcher for everything.
  EXPECT_FALSE(LoadGeoIPMatcher("!"));
}

// Setters accept unknown text without complaint; a wrong loader name shows up only when something
// is loaded.
TEST_F(Geo, SettingsNormalise) {
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  SetLoader("standard");
  EXPECT_EQ(LoaderName(), "standard");
  SetSiteMatcher("hybrid");
  EXPECT_EQ(SiteMatcher(), "mph");
  SetSiteMatcher("anything");
  EXPECT_EQ(SiteMatcher(), "succinct");
  // With valid files in place, the unknown loader is the only reason left for the failures below.
  writeAll();
  SetLoader("nope");
  auto m = LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "unable to locate GeoData loader nope");
  // Loading a matcher directly does not set the in-use mark; only the initialiser does.
  EXPECT_FALSE(GeoSiteEnable());
  EXPECT_FALSE(InitGeoSite());
  EXPECT_TRUE(GeoSiteEnable());  // set whatever the outcome
}

// The file name selects the kind of check, so a name that is neither list file is refused.
TEST_F(Geo, VerifyByName) {
  writeAll();
  EXPECT_TRUE(Verify("GeoSite.dat"));
  EXPECT_TRUE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").error().message(), "not support name");
}

// Covers the whole download path for all four kinds of file, from an empty home directory to
// working lookups.
TEST_F(Geo, MissingFilesAreDownloadedFromLoopback) {
  auto srv = testing::FileServer::Start();
  // Port 0 is how the server reports that it did not start.
  ASSERT_NE(srv.port, 0) << "nginx did not start";
  TempHome src;
  src.WriteList("site", "site.dat", testing::kSiteList);
  src.WriteList("ip", "ip.dat", testing::kIpList);
  makeMmdb(src, "maxmind", "country.mmdb");
  makeMmdb(src, "geolite-asn", "asn.mmdb");
  for (auto n : {"site.dat", "ip.dat", "country.mmdb", "asn.mmdb"}) srv.Put(n, src.Read(n));
  // Points the process back at the empty directory after the second TempHome was made, so that
  // downloads land where the checks below look.
  constant::Path().SetHomeDir(home.Dir());
  SetGeoSiteUrl(srv.Url("site.dat"));
  SetGeoIpUrl(srv.Url("ip.dat"));
  SetMmdbUrl(srv.Url("country.mmdb"));
  SetASNUrl(srv.Url("asn.mmdb"));

  lunvo::testing::LogCapture logs;
  ASSERT_TRUE(InitGeoSite());
  // InitGeoIP runs once in each mode: the first call fetches the list file, the second the country
  // database.
  SetGeodataMode(true);
  ASSERT_TRUE(InitGeoIP());
  SetGeodataMode(false);
  ASSERT_TRUE(InitGeoIP());
  ASSERT_TRUE(InitASN());
  EXPECT_EQ(home.Read("GeoSite.dat"), src.Read("site.dat"));
  EXPECT_EQ(home.Read("GeoIP.dat"), src.Read("ip.dat"));
  EXPECT_EQ(home.Read("geoip.ulvidb"), src.Read("country.mmdb"));
  EXPECT_EQ(home.Read("ASN.mmdb"), src.Read("asn.mmdb"));
  auto info = logs.Lines(log::LogLevel::Info);
  for (auto want : {"Can't find GeoSite.dat, start download", "Download GeoSite.dat finish",
                    "Can't find GeoIP.dat, start download", "Can't find MMDB, start download",
                    "Can't find ASN.mmdb, start download", "Download ASN.mmdb finish"}) {
    EXPECT_NE(std::find(info.begin(), info.end(), want), info.end()) << want;
  }
  // Real lookups show that the downloaded databases can be opened, not just that their bytes are
  // equal.
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(ip("1.2.3.4")), std::vector<std::string>{"cn"});
  EXPECT_EQ(mmdb::ASNInstance()->LookupASN(ip("1.2.3.4")).first, "13335");

  // Deleted later: the next initialisation downloads and verifies it again.
  std::filesystem::remove(home.File("GeoSite.dat"));
  ClearGeoSiteCache();
  ASSERT_TRUE(InitGeoSite());
  EXPECT_TRUE(std::filesystem::exists(home.File("GeoSite.dat")));
}

// Neither the body of the error answer nor a temporary file may stay, since a later start would
// take it for the data file.
TEST_F(Geo, NotFoundAnswerLeavesNoFile) {
  auto srv = testing::FileServer::Start();
  ASSERT_NE(srv.port, 0) << "nginx did not start";
  SetGeoSiteUrl(srv.Url("absent.dat"));
  SetASNUrl(srv.Url("absent.mmdb"));
  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't download GeoSite.dat: bad response status: 404 Not Found");
  auto a = InitASN();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("can't download ASN.mmdb: ")) << a.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(home.Dir()));
}

// A server that announces the whole length and closes early: the download fails and no file,
// partial or temporary, is left behind.
struct TruncatedCase {
  std::string name;
  std::string kind;  // what the source is: "site", "ip" or a make_mmdb.pl kind
  bool geodataMode;
  // A plain function pointer, so InitGeoIP can stand in two cases, with geodataMode choosing which
  // file it fetches.
  Result<void> (*init)();
  void (*setUrl)(std::string);
  std::string err;
};

class Truncated : public Geo, public ::testing::WithParamInterface<TruncatedCase> {};

// The source is built in a directory of its own, so that home is empty before the download and the
// final check sees only what the download left.
TEST_P(Truncated, DownloadFailsAndLeavesNoFile) {
  const auto& c = GetParam();
  TempHome src;
  if (c.kind == "site") {
    src.WriteList("site", "source", testing::kSiteList);
  } else if (c.kind == "ip") {
    src.WriteList("ip", "source", testing::kIpList);
  } else {
    makeMmdb(src, c.kind, "source");
  }
  auto srv = testing::ShortBodyServer::Start(src.Read("source"));
  ASSERT_NE(srv.port, 0) << "the short-body server did not start";
  // Must follow the creation of src, so that the download goes to the directory checked at the
  // end.
  constant::Path().SetHomeDir(home.Dir());
  c.setUrl(srv.Url("file"));
  SetGeodataMode(c.geodataMode);
  // Every kind must report the early end of the body under its own prefix, which shows that the
  // length is checked on each path.
  auto r = c.init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.err);
  EXPECT_TRUE(std::filesystem::is_empty(home.Dir()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Truncated,
    ::testing::Values(
        TruncatedCase{"GeoSite", "site", false, InitGeoSite, SetGeoSiteUrl,
                      "can't download GeoSite.dat: unexpected EOF"},
        TruncatedCase{"GeoIP", "ip", true, InitGeoIP, SetGeoIpUrl, "can't download GeoIP.dat: unexpected EOF"},
        TruncatedCase{"MMDB", "maxmind", false, InitGeoIP, SetMmdbUrl, "can't download MMDB: unexpected EOF"},
        TruncatedCase{"ASN", "geolite-asn", false, InitASN, SetASNUrl, "can't download ASN.mmdb: unexpected EOF"}),
    [](const auto& i) { return i.param.name; });

// An invalid file is removed and fetched again; the second copy must pass the same check.
TEST_F(Geo, InvalidFileIsReplacedAndTheReplacementChecked) {
  writeAll();
  // This list is well formed but has no "cn" entry, and building "cn" is the validity check, so it
  // is rejected.
  home.WriteList("site", "GeoSite.dat", R"([{"code": "us", "domain": [["Full", "a.com"]]}])");
  TempHome good;
  good.WriteList("site", "good.dat", testing::kSiteList);
  std::vector<std::string> bodies = {good.Read("good.dat")};
  int calls = 0;
  SetFetcher([&](const FetchRequest&) -> Result<http::Response> {
    http::Response r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    // Serves the prepared bodies in order and junk after them, each with a 200 status, so only the
    // content check can tell them apart.
    r.Body = calls < int(bodies.size()) ? bodies[size_t(calls)] : "junk";
    ++calls;
    return r;
  });
  constant::Path().SetHomeDir(home.Dir());
  lunvo::testing::LogCapture logs;
  ASSERT_TRUE(InitGeoSite());
  // One fetch is enough when the replacement is good.
  EXPECT_EQ(calls, 1);
  auto w = logs.Lines(log::LogLevel::Warning);
  ASSERT_FALSE(w.empty());
  EXPECT_TRUE(w.back().starts_with("GeoSite.dat invalid, remove and download: ")) << w.back();
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->MatchDomain("baidu.com"));

  // A second bad copy fails the initialisation instead of being taken as verified.
  ResetForTest();
  home.WriteList("site", "GeoSite.dat", R"([{"code": "us", "domain": [["Full", "a.com"]]}])");
  // With calls at 1 and no bodies left, 1 < 0 is false and the next fetch gets "junk".
  bodies.clear();
  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("can't download GeoSite.dat: ")) << r.error().message();
}

// Passing the check in one mode must not count for the other, because each mode reads a different
// file.
TEST_F(Geo, SwitchingModeVerifiesTheOtherRepresentation) {
  writeAll();
  std::filesystem::remove(home.File("geoip.ulvidb"));
  home.WriteRaw("geoip.ulvidb", "garbage");
  int calls = 0;
  SetFetcher([&](const FetchRequest&) -> Result<http::Response> {
    ++calls;
    return Fail("offline");
  });
  SetGeodataMode(true);
  // Succeeds without a fetch, since the list file is valid and the broken database is not read in
  // this mode.
  ASSERT_TRUE(InitGeoIP());
  SetGeodataMode(false);
  auto r = InitGeoIP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't download MMDB: offline");
  // The single fetch belongs to the second call, after the garbage database failed its check.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lunvo::component::geodata
