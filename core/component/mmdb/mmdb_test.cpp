/*
 * Checks country and ASN lookups against small generated databases, from reader type through
 * decoding and per-thread caching to reload. A Home points the process-wide data path at a
 * temporary directory and drops the stored readers, so a test must create its Home and write its
 * file before it first asks for an instance. The parameterised suites take one database kind and
 * address per case. The other tests cover a failed open, reloads while an old reader is held, and
 * lookups racing with reloads.
 */
#include "component/mmdb/mmdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "constant/path.h"
#include "testing/log_capture.h"

namespace lunvo::component::mmdb {
namespace {

// A private data directory holding databases written by the MaxMind writer.
class Home {
public:
  // The readers outlive a single test, so both are dropped here; otherwise the next instance call
  // could return one opened from an earlier test's directory.
  Home() {
    char tmpl[] = "/tmp/lunvo-mmdb-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    prev_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_);
    ReloadIP();
    ReloadASN();
  }
  ~Home() {
    ReloadIP();
    ReloadASN();
    constant::Path().SetHomeDir(prev_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Make(const std::string& kind, const std::string& name) {
    std::string out = dir_ + "/" + name;
    std::string cmd = "perl testdata/make_mmdb.pl " + kind + " " + out;
    // EXPECT, because ASSERT returns void and cannot be used in a function with a result.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  const std::string& Dir() const { return dir_; }

private:
  std::string dir_, prev_;
};

IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

struct CodeCase {
  std::string name;
  std::string kind;
  IPType type;
  std::string addr;
  std::vector<std::string> want;
};

class Codes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(Codes, LookupCode) {
  Home home;
  home.Make(GetParam().kind, "geoip.ulvidb");
  auto r = IPInstance();
  EXPECT_EQ(r->Type(), GetParam().type);
  EXPECT_EQ(r->LookupCode(ip(GetParam().addr)), GetParam().want);
  // Again: decoded records may be served from the thread's cache now.
  EXPECT_EQ(r->LookupCode(ip(GetParam().addr)), GetParam().want);
}

using V = std::vector<std::string>;
// The long Sing text has 25 characters, more than the 11 a cache entry holds, so both lookups
// decode it. A record without a code is cached with length 0, so its second empty answer comes
// from the cache.
INSTANTIATE_TEST_SUITE_P(
    Databases, Codes,
    ::testing::Values(
        CodeCase{"MaxMindLowerCased", "maxmind", IPType::MaxMind, "1.2.3.4", V{"cn"}},
        CodeCase{"MaxMindV6", "maxmind", IPType::MaxMind, "2001:db8::1", V{"us"}},
        CodeCase{"MaxMindNoIsoCode", "maxmind", IPType::MaxMind, "5.5.5.5", V{}},
        CodeCase{"MaxMindMissing", "maxmind", IPType::MaxMind, "9.9.9.9", V{}},
        CodeCase{"SingKeepsCase", "sing", IPType::Sing, "1.2.3.4", V{"Cn"}},
        CodeCase{"SingMissing", "sing", IPType::Sing, "9.9.9.9", V{}},
        CodeCase{"SingLongText", "sing", IPType::Sing, "7.7.7.7", V{"a-region-with-a-long-name"}},
        CodeCase{"UlviText", "ulvi", IPType::Ulvi, "1.2.3.4", V{"cn"}},
        CodeCase{"UlviList", "ulvi", IPType::Ulvi, "2001:db8::5", V{"us", "ca"}},
        CodeCase{"UlviMap", "ulvi", IPType::Ulvi, "5.5.5.5", V{}},
        CodeCase{"UlviListWithNonText", "ulvi", IPType::Ulvi, "6.6.6.6", V{"jp", "kr"}},
        CodeCase{"UlviMissing", "ulvi", IPType::Ulvi, "9.9.9.9", V{}}),
    [](const auto& i) { return i.param.name; });

struct AsnCase {
  std::string name;
  std::string kind;
  std::string addr;
  std::pair<std::string, std::string> want;
};

class Asn : public ::testing::TestWithParam<AsnCase> {};

TEST_P(Asn, LookupASN) {
  Home home;
  home.Make(GetParam().kind, "ASN.mmdb");
  EXPECT_EQ(ASNInstance()->LookupASN(ip(GetParam().addr)), GetParam().want);
}

// A missing address gives the number 0 for GeoLite2 but an empty text for ipinfo. The ipinfo
// number loses its first two characters, so AS15169 becomes 15169, and a text of two characters or
// fewer leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Databases, Asn,
    ::testing::Values(
        AsnCase{"GeoLite2", "geolite-asn", "1.2.3.4", {"13335", "Cloudflare"}},
        AsnCase{"GeoLite2Missing", "geolite-asn", "9.9.9.9", {"0", ""}},
        AsnCase{"IPInfo", "ipinfo-asn", "1.2.3.4", {"15169", "Google"}},
        AsnCase{"IPInfoShortAsn", "ipinfo-asn", "5.5.5.5", {"", "Short"}},
        AsnCase{"IPInfoMissing", "ipinfo-asn", "9.9.9.9", {"", ""}},
        AsnCase{"Unsupported", "other-asn", "1.2.3.4", {"", ""}}),
    [](const auto& i) { return i.param.name; });

TEST(Instance, UnreadableDatabaseLogsAndGivesEmptyLookups) {
  Home home;
  std::ofstream(home.Dir() + "/geoip.ulvidb") << "not a database";
  lunvo::testing::LogCapture logs;
  auto r = IPInstance();
  EXPECT_TRUE(r->LookupCode(ip("1.2.3.4")).empty());
  auto errs = logs.Lines(log::LogLevel::Error);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Can't load MMDB: ")) << errs[0];
  EXPECT_FALSE(Verify(home.Dir() + "/geoip.ulvidb"));
}

TEST(Instance, OpenedOnceUntilReload) {
  Home home;
  std::string path = home.Make("sing", "geoip.ulvidb");
  auto a = IPInstance();
  EXPECT_EQ(IPInstance(), a);
  home.Make("maxmind", "new.mmdb");
  // The open database is memory-mapped. A rename gives the path a new file and leaves the mapped
  // one as it was, where writing over it would change the data under reader a.
  std::filesystem::rename(home.Dir() + "/new.mmdb", path);
  EXPECT_EQ(IPInstance()->LookupCode(ip("1.2.3.4")), V{"Cn"});
  ReloadIP();
  EXPECT_EQ(IPInstance()->LookupCode(ip("1.2.3.4")), V{"cn"});
  // The old reader a caller still holds keeps working on the old database.
  EXPECT_EQ(a->LookupCode(ip("1.2.3.4")), V{"Cn"});
}

// Two databases of one layout hold their records at the same offsets: answers decoded from one
// must never be given for the other, whichever order the lookups come in.
TEST(Instance, SameLayoutDatabasesKeepTheirOwnAnswers) {
  Home home;
  std::string path = home.Make("sing", "geoip.ulvidb");
  auto a = IPInstance();
  home.Make("sing-other", "new.mmdb");
  std::filesystem::rename(home.Dir() + "/new.mmdb", path);
  ReloadIP();
  auto b = IPInstance();
  ASSERT_NE(a, b);
  // Equal offsets select the same cache entry, so a and b keep overwriting each other's, and only
  // the database serial tells them apart. Later rounds start with entries left by the previous
  // one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->LookupCode(ip("1.2.3.4")), V{"Cn"});
    EXPECT_EQ(b->LookupCode(ip("1.2.3.4")), V{"Jp"});
    EXPECT_EQ(b->LookupCode(ip("2001:db8::1")), V{"de"});
    EXPECT_EQ(a->LookupCode(ip("2001:db8::1")), V{"us"});
    EXPECT_EQ(b->LookupCode(ip("7.7.7.7")), V{"b-region-with-a-long-name"});
    EXPECT_EQ(a->LookupCode(ip("7.7.7.7")), V{"a-region-with-a-long-name"});
  }
}

// Lookups while the reader is reloaded over and over: each lookup finishes on the reader it
// took, never on a closed one (run under ThreadSanitizer in the sanitizer tree).
TEST(Instance, LookupsDuringReloadsStayClean) {
  Home home;
  home.Make("maxmind", "geoip.ulvidb");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // The returned temporary owns the reader until the full expression ends, so a reload in
        // the middle of the lookup cannot close its database.
        if (IPInstance()->LookupCode(ip("1.2.3.4")) != V{"cn"}) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) ReloadIP();
  stop = true;
  // Joined before home goes, since its destructor removes the directory the threads open the file
  // from.
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace lunvo::component::mmdb
