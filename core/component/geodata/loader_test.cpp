/*
 * Runs the memory-conservative and the standard loader over list files written into a temporary
 * home and checks what both return. Lookups go by file name, so a test puts its file in place
 * before it loads, except where the missing file is the point. Found entries must be the same from
 * both loaders, while error texts differ and are pinned word for word. The damaged-file tests also
 * call the entry scan directly, because the kind of error it returns decides whether the whole
 * file gets decoded next.
 */
#include "component/geodata/loader.h"

#include <gtest/gtest.h>

#include "component/geodata/fixtures_test.h"
#include "testing/log_capture.h"

namespace lunvo::component::geodata {
namespace {

using testing::TempHome;

// Renders each block as address byte count and prefix, so a 4-byte address with prefix 24 becomes
// "4/24". The address bytes themselves are not compared.
std::vector<std::string> ips(const std::vector<CIDR>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(fmt::format("{}/{}", c.ip.size(), c.prefix));
  return out;
}

struct LookupCase {
  std::string name;
  std::string code;
  std::vector<std::string> want;  // empty: not found
};

class LoaderLookup : public ::testing::TestWithParam<LookupCase> {};

// Both loaders find the same entry for every code, whatever its letter case or position.
TEST_P(LoaderLookup, BothLoadersAgree) {
  TempHome home;
  // Both loaders are then given the bare file name, which they join to the data directory.
  home.WriteList("ip", "GeoIP.dat", testing::kIpList);
  const auto& c = GetParam();
  MemConservativeLoader mem;
  StandardLoader std_;
  auto a = mem.LoadIPByPath("GeoIP.dat", c.code);
  auto b = std_.LoadIPByPath("GeoIP.dat", c.code);
  // An empty want selects the error branch, and the return below keeps the failed results from
  // being dereferenced further down.
  if (c.want.empty()) {
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    // The code is echoed as it was asked for. This loader names the file in its message, while the
    // standard loader reports only the code.
    EXPECT_EQ(a.error().message(),
              fmt::format("failed to decode geodata file: GeoIP.dat, base error: country code {} "
                          "not found in GeoIP.dat",
                          c.code));
    EXPECT_EQ(b.error().message(), fmt::format("country {} not found", c.code));
    return;
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(ips(*a), c.want);
  EXPECT_EQ(ips(*b), c.want);
}

// The case name becomes the suffix of the test name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, LoaderLookup,
    ::testing::Values(LookupCase{"First", "us", {"4/24"}},
                      LookupCase{"LastEntry", "cn", {"4/24", "16/32"}},
                      LookupCase{"UpperAskedLowerStored", "US", {"4/24"}},
                      LookupCase{"ReverseMatchIgnored", "PRIVATE", {"4/8", "16/8"}},
                      LookupCase{"Absent", "jp", {}}),
    [](const auto& i) { return i.param.name; });

// The log is part of the contract here: the loaded list looks the same whether the scan or the
// whole-file decode produced it, so the single warning is what shows that the fallback ran.
TEST(MemConservative, EntryWithCodeNotFirstFallsBackAndStillLoads) {
  TempHome home;
  home.WriteList("site", "GeoSite.dat",
                 R"([{"code": "a", "domain": [["Full", "a.com"]]},
                     {"code": "cn", "domain": [["Full", "b.com"]], "code_last": true}])");
  // The capture has to exist before the load, or the warning would be missed.
  lunvo::testing::LogCapture logs;
  MemConservativeLoader mem;
  auto r = mem.LoadSiteByPath("GeoSite.dat", "CN");
  ASSERT_TRUE(r) << r.error().message();
  // One domain means that only the cn entry was returned; a.com belongs to the other entry.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].value, "b.com");
  auto warns = logs.Lines(log::LogLevel::Warning);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0],
            "failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method");
}

TEST(MemConservative, TruncatedFileStillGivesEntriesBeforeTheDamage) {
  TempHome home;
  home.WriteList("ip", "GeoIP.dat", testing::kIpList);
  std::string whole = home.Read("GeoIP.dat");
  // With the last five bytes gone, the final entry declares more bytes than the file still holds.
  // The entries before it are untouched.
  home.WriteRaw("GeoIP.dat", whole.substr(0, whole.size() - 5));
  MemConservativeLoader mem;
  StandardLoader std_;
  // The scan can stop at the us entry, so it never meets the damage behind it.
  auto first = mem.LoadIPByPath("GeoIP.dat", "us");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ips(*first), std::vector<std::string>{"4/24"});
  // The cut entry: the scan fails, the whole-file decode fails too.
  auto cut = mem.LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_FALSE(cut);
  // The error still matches the wire-format error after being wrapped, so callers can test its
  // kind without reading the text.
  EXPECT_TRUE(cut.error().Is(ErrInvalidWireFormat())) << cut.error().message();
  // The standard loader decodes the whole list before it looks for a code, so damage in one entry
  // costs the intact ones as well.
  EXPECT_FALSE(std_.LoadIPByPath("GeoIP.dat", "us"));
}

// Hostile lengths: each must fail (or fall back) at once, without reading or allocating what
// the file does not hold.
struct HostileCase {
  std::string name;
  std::string bytes;
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Each input goes through three paths: the bare scan, the scan with its fallback, and the plain
// whole-file decode. A fallback that accepted what the scan had refused would show up in the
// second check.
TEST_P(Hostile, FailsCleanly) {
  TempHome home;
  home.WriteRaw("GeoIP.dat", GetParam().bytes);
  int fd = ::open(home.File("GeoIP.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto scan = ScanEntry(fd, "cn");
  ::close(fd);
  ASSERT_FALSE(scan);
  // A plain "not found" would not do here: it would say that the file was read through in good
  // order.
  EXPECT_TRUE(IsFormatError(scan.error())) << scan.error().message();
  MemConservativeLoader mem;
  EXPECT_FALSE(mem.LoadIPByPath("GeoIP.dat", "cn"));
  StandardLoader std_;
  // The decoder does not call every one of these inputs malformed. An entry with another tag is
  // skipped by decodeList, so that lookup fails because the list comes out empty.
  EXPECT_FALSE(std_.LoadIPByPath("GeoIP.dat", "cn"));
}

// The explicit lengths keep zero bytes inside the strings, which a plain literal conversion would
// stop at. Splitting the literal before "cn" matters too: c is a hex digit and would otherwise be
// read as part of the \x02 escape.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Hostile,
    ::testing::Values(
        // entry length 2^63 in a 16-byte file
        HostileCase{"EntryLengthHuge", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x0a\x02" "cn", 14)},
        // entry length 1 cannot hold a 2-byte code: no backward seek over the code
        HostileCase{"EntryShorterThanCode", std::string("\x0a\x01\x0a\x02" "xx\x0a\x01\x0a\x02" "cn", 12)},
        // code length past the end of the file
        HostileCase{"CodeLengthPastEnd", std::string("\x0a\x05\x0a\x7f" "cn", 6)},
        // a varint that never ends
        HostileCase{"EndlessVarint", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
        // a tag other than entry
        HostileCase{"WrongTag", std::string("\x12\x02\x0a\x00", 4)}),
    [](const auto& i) { return i.param.name; });

// Zero bytes are a valid list with no entries, so the lookup must report a missing list and not a
// format error.
TEST(Loaders, EmptyFileIsNotFound) {
  TempHome home;
  home.WriteRaw("GeoSite.dat", "");
  MemConservativeLoader mem;
  auto a = mem.LoadSiteByPath("GeoSite.dat", "cn");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "failed to decode geodata file: GeoSite.dat, base error: list cn not found in "
            "GeoSite.dat");
  StandardLoader std_;
  auto b = std_.LoadSiteByPath("GeoSite.dat", "cn");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "list cn not found");
}

TEST(Loaders, MissingFileAndByBytesErrors) {
  TempHome home;
  MemConservativeLoader mem;
  // No file was written, so opening it fails. Only the start of the message is compared, which
  // leaves room for whatever follows the path.
  auto a = mem.LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with(
      "failed to decode geodata file: GeoIP.dat, base error: failed to open file: " +
      home.File("GeoIP.dat")))
      << a.error().message();
  // This loader refuses in-memory content whatever it holds, so an empty span is enough to get the
  // error.
  EXPECT_EQ(mem.LoadIPByBytes({}, "cn").error().message(),
            "memConservative do not support LoadIPByBytes");
  EXPECT_EQ(mem.LoadSiteByBytes({}, "cn").error().message(),
            "memConservative do not support LoadSiteByBytes");
}

TEST(Loaders, SiteEntriesKeepTypeValueAndAttributes) {
  TempHome home;
  home.WriteList("site", "GeoSite.dat", testing::kSiteList);
  // The explicit pointer type gives both list elements one common type, which the braced list
  // needs in order to be iterated.
  for (auto loader : {LoaderImplementationPtr(std::make_shared<MemConservativeLoader>()),
                      LoaderImplementationPtr(std::make_shared<StandardLoader>())}) {
    auto r = loader->LoadSiteByPath("GeoSite.dat", "CN");
    ASSERT_TRUE(r) << r.error().message();
    // The checks go by index, so they also pin that domains come back in the order in which the
    // file stores them.
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].type, DomainType::Domain);
    EXPECT_EQ((*r)[0].value, "baidu.com");
    ASSERT_EQ((*r)[0].attribute.size(), 1u);
    EXPECT_EQ((*r)[0].attribute[0].key, "ads");
    EXPECT_TRUE((*r)[0].attribute[0].bool_value);
    EXPECT_EQ((*r)[1].type, DomainType::Full);
    EXPECT_EQ((*r)[2].type, DomainType::Plain);
    EXPECT_EQ((*r)[3].type, DomainType::Regex);
    EXPECT_EQ((*r)[3].value, "^tmall\\.[a-z]+$");
  }
}

TEST(Registry, UnknownLoaderAndRegistration) {
  auto none = CreateLoaderImplementation("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unable to locate GeoData loader nope");
  RegisterGeoDataLoaderImplementationCreator("extra", [] { return std::make_shared<StandardLoader>(); });
  auto extra = CreateLoaderImplementation("extra");
  ASSERT_TRUE(extra);
  // The cast tells which creator ran: only the one registered above makes a StandardLoader under
  // this name.
  EXPECT_NE(dynamic_cast<StandardLoader*>(extra->get()), nullptr);
  // Each request makes a new memory-conservative loader with empty caches.
  auto m1 = CreateLoaderImplementation("memconservative");
  auto m2 = CreateLoaderImplementation("memconservative");
  ASSERT_TRUE(m1 && m2);
  // Both loaders are still held at this point, so different addresses really mean two objects and
  // not one address used again.
  EXPECT_NE(m1->get(), m2->get());
}

}  // namespace
}  // namespace lunvo::component::geodata
