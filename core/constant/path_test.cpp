/*
 * Checks the path rules, the reading of the environment switches and the look-ups of database
 * files. The text helpers and IsSafePath are tested on invented paths such as /d/home, which need
 * not exist, because these methods compare text only. The environment tests pass fakeEnv in place
 * of the process environment, and the tests that need files make a TempDir, which deletes itself
 * at the end. In the look-up tests the order of touch, look-up and remove matters, since a path
 * object remembers the names it found.
 */
#include "constant/path.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace lunvo::constant {
namespace {

namespace fs = std::filesystem;

// The returned look-up owns its copy of the map, so it may outlive the argument; a name mapped to
// "" reads as defined but empty, unlike a missing name.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "lunvo-path-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& str() const { return dir_; }
  // The temporary stream closes the file at the end of the statement; the content is arbitrary
  // because the look-ups read names only.
  void touch(const std::string& name) const { std::ofstream(fs::path(dir_) / name) << "x"; }

private:
  std::string dir_;
};

TEST(ParseBoolTest, OnlyTheExactSpellingsCount) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t), std::optional<bool>(true)) << t;
    EXPECT_TRUE(IsTrue(t)) << t;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), std::optional<bool>(false)) << f;
    EXPECT_FALSE(IsTrue(f)) << f;
  }
  // Blanks are not trimmed and mixed case such as tRUE is refused; IsTrue turns no value into
  // false.
  for (auto other : {"yes", "1 ", " 1", "tRUE", "on", ""}) {
    EXPECT_EQ(ParseBool(other), std::nullopt) << '"' << other << '"';
    EXPECT_FALSE(IsTrue(other)) << '"' << other << '"';
  }
}

TEST(ParseSafePathsTest, SplitsAtSemicolonsOutsideQuotes) {
  EXPECT_EQ(ParseSafePaths(" /d/data ; ; \"/e/x;y\""), (std::vector<std::string>{"/d/data", "/e/x;y"}));
  EXPECT_EQ(ParseSafePaths("/a;/b"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(ParseSafePaths("/a:/b"), (std::vector<std::string>{"/a:/b"}));
  EXPECT_TRUE(ParseSafePaths("").empty());
  EXPECT_TRUE(ParseSafePaths(" ; ;").empty());
}

TEST(PathHelpersTest, CleanJoinAndRel) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  // The last .. removes a, but the two leading climbs have nothing to remove and stay.
  EXPECT_EQ(CleanPath("../../a/.."), "../..");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(JoinPath({"", "orvane"}), "orvane");
  EXPECT_EQ(JoinPath({"/home/me", ".config", "orvane"}), "/home/me/.config/orvane");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(RelPath("/d/home", "/d/home/rules/a.yaml"), "rules/a.yaml");
  EXPECT_EQ(RelPath("/d/home", "/d/home"), ".");
  EXPECT_EQ(RelPath("/d/home", "/d/other/a"), "../other/a");
  EXPECT_EQ(RelPath("/d/home/x", "/d"), "../..");
  EXPECT_EQ(RelPath("orvane", "orvane/a"), "a");
  EXPECT_EQ(RelPath("/d/home", "rel"), std::nullopt);
  EXPECT_EQ(RelPath("../a", "b"), std::nullopt);
  EXPECT_TRUE(IsLocalPath("."));
  EXPECT_TRUE(IsLocalPath("a/../b"));
  EXPECT_FALSE(IsLocalPath(""));
  EXPECT_FALSE(IsLocalPath("/a"));
  // Cleaned, this is ../b: the first climb only undoes a, the second one leaves.
  EXPECT_FALSE(IsLocalPath("a/../../b"));
}

// One path to check under the roots set in the test; name becomes the test's suffix, so it must be
// unique and hold only letters, digits and underscores.
struct SafeCase {
  std::string name;
  std::string path;
  bool safe;
};

class IsSafePathTest : public testing::TestWithParam<SafeCase> {};

TEST_P(IsSafePathTest, HomeAndSafeRoots) {
  const path p("/d/home", false, {"/d/data", "/e/x;y"});
  EXPECT_EQ(p.IsSafePath(GetParam().path), GetParam().safe) << GetParam().path;
  const path skip("/d/home", true, {});
  EXPECT_TRUE(skip.IsSafePath(GetParam().path));
}

// sibling_with_common_prefix shows that a root matches by whole elements, not by leading text;
// climbing_back_in is accepted because the path is cleaned before the comparison, giving
// /d/home/a.yaml.
INSTANTIATE_TEST_SUITE_P(
    Path, IsSafePathTest,
    testing::Values(SafeCase{"relative_inside", "rules/a.yaml", true},
                    SafeCase{"home_itself", "/d/home", true},
                    SafeCase{"home_with_slash", "/d/home/", true},
                    SafeCase{"relative_climbing_out", "../outside.yaml", false},
                    SafeCase{"absolute_elsewhere", "/d/other/a.yaml", false},
                    SafeCase{"sibling_with_common_prefix", "/d/homework/a.yaml", false},
                    SafeCase{"climbing_back_in", "/d/other/../home/a.yaml", true},
                    SafeCase{"safe_root_file", "/d/data/x/y.pem", true},
                    SafeCase{"quoted_safe_root", "/e/x;y/cert.pem", true},
                    SafeCase{"root_of_filesystem", "/", false}),
    [](const auto& info) { return info.param.name; });

TEST(PathTest, NotSafePathErrorText) {
  const path p("/d/home", false, {});
  const Error err = p.ErrNotSafePath("/d/other/a.yaml");
  EXPECT_EQ(err.message(),
            "path is not subpath of home directory or SAFE_PATHS: /d/other/a.yaml \n allowed paths: [/d/home]");
  EXPECT_TRUE(err.Is(ErrNotSafePath()));
  const path two("/d/home", false, {"/d/data", "/e/x;y"});
  // The path appears as it was given, not resolved under home.
  EXPECT_EQ(two.ErrNotSafePath("x").message(),
            "path is not subpath of home directory or SAFE_PATHS: x \n allowed paths: [/d/home /d/data /e/x;y]");
  EXPECT_EQ(two.SafePaths(), (std::vector<std::string>{"/d/home", "/d/data", "/e/x;y"}));
}

TEST(PathTest, ResolveAndHashPaths) {
  path p("/d/home", false, {});
  EXPECT_EQ(p.Resolve("/abs/a.yaml"), "/abs/a.yaml");
  EXPECT_EQ(p.Resolve("a/b.yaml"), "/d/home/a/b.yaml");
  EXPECT_EQ(p.GetPathByHash("proxies", ""), "/d/home/proxies/d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(p.GetPathByHash("rules", "abc"), "/d/home/rules/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(p.GetAssetLocation("Country.mmdb"), "/d/home/Country.mmdb");
  EXPECT_EQ(p.ConfigFile(), "config.yaml");
  // From here relative paths resolve under the new home, and the old one is no longer an allowed
  // root.
  p.SetHomeDir("/srv/core");
  EXPECT_EQ(p.HomeDir(), "/srv/core");
  EXPECT_EQ(p.Resolve("a/b.yaml"), "/srv/core/a/b.yaml");
  EXPECT_TRUE(p.IsSafePath("/srv/core/x"));
  EXPECT_FALSE(p.IsSafePath("/d/home/x"));
}

TEST(PathStartTest, HomeFromEnvironment) {
  TempDir tmp;
  const std::string user = tmp.str() + "/user";
  const std::string xdg = tmp.str() + "/xdg";
  fs::create_directories(user);
  // The default directory does not exist yet: XDG_CONFIG_HOME decides when it is defined.
  EXPECT_EQ(path::FromEnvironment(fakeEnv({{"HOME", user}})).HomeDir(), user + "/.config/orvane");
  EXPECT_EQ(path::FromEnvironment(fakeEnv({{"HOME", user}, {"XDG_CONFIG_HOME", xdg}})).HomeDir(), xdg + "/orvane");
  // Empty but defined still decides; the join drops the empty element, which leaves a relative
  // path.
  EXPECT_EQ(path::FromEnvironment(fakeEnv({{"HOME", user}, {"XDG_CONFIG_HOME", ""}})).HomeDir(), "orvane");
  // Once it exists it wins over XDG_CONFIG_HOME.
  fs::create_directories(user + "/.config/orvane");
  EXPECT_EQ(path::FromEnvironment(fakeEnv({{"HOME", user}, {"XDG_CONFIG_HOME", xdg}})).HomeDir(),
            user + "/.config/orvane");
  // No home directory: the working directory stands in.
  EXPECT_EQ(path::FromEnvironment(fakeEnv({})).HomeDir(), JoinPath({fs::current_path().string(), ".config/orvane"}));
}

TEST(PathStartTest, SwitchesFromEnvironment) {
  auto make = [](std::map<std::string, std::string> vars) {
    // With a HOME that does not exist and no XDG_CONFIG_HOME, the default directory is kept, so
    // the expected home is fixed text.
    vars["HOME"] = "/nonexistent-home";
    return path::FromEnvironment(fakeEnv(std::move(vars)));
  };
  EXPECT_TRUE(make({{"SKIP_SAFE_PATH_CHECK", "TRUE"}}).AllowUnsafePath());
  EXPECT_FALSE(make({{"SKIP_SAFE_PATH_CHECK", "yes"}}).AllowUnsafePath());
  EXPECT_FALSE(make({{"SKIP_SAFE_PATH_CHECK", "1 "}}).AllowUnsafePath());
  EXPECT_FALSE(make({}).AllowUnsafePath());
  const auto p = make({{"SAFE_PATHS", " /d/data ; ; \"/e/x;y\""}});
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/nonexistent-home/.config/orvane", "/d/data", "/e/x;y"}));
  EXPECT_TRUE(p.IsSafePath("/e/x;y/a.pem"));
}

TEST(GeodataTest, CountryDatabaseByListingOrder) {
  TempDir tmp;
  path p(tmp.str(), false, {});
  // Created in reverse order to show that only the names count: C sorts before g.
  tmp.touch("geoip.db");
  tmp.touch("Country.mmdb");
  EXPECT_EQ(p.MMDB(), tmp.str() + "/Country.mmdb");
  EXPECT_EQ(p.GeoIPName(), "Country.mmdb");
  // The GeoIP list look-up finds nothing, falls back to the fixed name and leaves the record.
  EXPECT_EQ(p.GeoIP(), tmp.str() + "/GeoIP.dat");
  EXPECT_EQ(p.GeoIPName(), "Country.mmdb");
  // GeoIP writes the same record as MMDB, so this match replaces Country.mmdb in GeoIPName.
  tmp.touch("geoip.DAT");
  EXPECT_EQ(p.GeoIP(), tmp.str() + "/geoip.DAT");
  EXPECT_EQ(p.GeoIPName(), "geoip.DAT");
}

TEST(GeodataTest, UpperCaseNameRecordedExactly) {
  TempDir tmp;
  path p(tmp.str(), false, {});
  tmp.touch("GEOIP.ULVIDB");
  EXPECT_EQ(p.MMDB(), tmp.str() + "/GEOIP.ULVIDB");
  EXPECT_EQ(p.GeoIPName(), "GEOIP.ULVIDB");
}

TEST(GeodataTest, FallbacksAndDirectoriesIgnored) {
  TempDir tmp;
  path p(tmp.str(), false, {});
  fs::create_directory(tmp.str() + "/GeoSite.dat");  // a directory never matches
  EXPECT_EQ(p.GeoSite(), tmp.str() + "/GeoSite.dat");
  EXPECT_EQ(p.GeoSiteName(), "GeoSite.dat");
  // Nothing matches, so the path ends in MMDB's fixed fallback while the record keeps its initial
  // GeoIP.dat.
  EXPECT_EQ(p.MMDB(), tmp.str() + "/geoip.ulvidb");
  EXPECT_EQ(p.GeoIPName(), "GeoIP.dat");
  // The file and the directory differ only in case, so this test needs a file system that tells
  // them apart.
  tmp.touch("geosite.dat");
  EXPECT_EQ(p.GeoSite(), tmp.str() + "/geosite.dat");
}

TEST(GeodataTest, AsnKeepsTheFoundNameAfterTheFileIsGone) {
  TempDir tmp;
  path p(tmp.str(), false, {});
  EXPECT_EQ(p.ASN(), tmp.str() + "/ASN.mmdb");
  tmp.touch("asn.MMDB");
  EXPECT_EQ(p.ASN(), tmp.str() + "/asn.MMDB");
  fs::remove(tmp.str() + "/asn.MMDB");
  // ASN has no fixed fallback: it uses the recorded name, here the one found before the removal.
  EXPECT_EQ(p.ASN(), tmp.str() + "/asn.MMDB");
  EXPECT_EQ(p.ASNName(), "asn.MMDB");
}

TEST(GeodataTest, UnreadableHomeGivesEmptyText) {
  TempDir tmp;
  // The directory cannot be listed, so find returns before a fallback name is joined.
  path p(tmp.str() + "/missing", false, {});
  EXPECT_EQ(p.MMDB(), "");
  EXPECT_EQ(p.ASN(), "");
  EXPECT_EQ(p.GeoIP(), "");
  EXPECT_EQ(p.GeoSite(), "");
}

}  // namespace
}  // namespace lunvo::constant
