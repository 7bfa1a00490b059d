#include "component/updater/core.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "component/geodata/file_server_test.h"
#include "testing/log_capture.h"

namespace lunvo::component::updater {
namespace {

namespace fs = std::filesystem;
using geodata::testing::FileServer;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256(const std::string& data) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string make(const FileServer& srv, const std::string& kind, const std::vector<std::string>& items) {
  const std::string out = srv.prefix + "/pkg";
  std::string cmd = "/usr/bin/python3 testdata/make_archive.py " + kind + " " + out;
  for (const auto& i : items) cmd += " '" + i + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return readFile(out);
}

const std::string kExe = "orvane-linux-amd64-v1";

struct Case {
  std::string name{};
  std::string ext = ".gz";
  std::string kind = "gz";
  std::vector<std::string> items = {kExe + "=new"};
  std::string latest = "v1.1.0\n";
  enum Digest { Good, Bad, Missing, NoEntry } digest = Good;
  bool force = false;
  bool leftover = false;
  std::string err{};      // prefix of the expected error; empty: success
  bool restored = false;  // the old executable must be back in place after a failed replace
};

class Core : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    srv = FileServer::Start();
    ASSERT_NE(srv.port, 0) << "nginx did not start";
    char tmpl[] = "/tmp/lunvo-core-XXXXXX";
    dir = ::mkdtemp(tmpl);
    exe = dir + "/lunvo-core";
    std::ofstream(exe) << "old";
    ::chmod(exe.c_str(), 0751);
    fs::create_directories(srv.prefix + "/www/rel");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  CoreUpdaterSettings settings(const std::string& ext) {
    CoreUpdaterSettings s;
    s.ReleaseFolder = srv.Url("rel/");
    s.PrereleaseFolder = srv.Url("pre/");
    s.Version = "v1.0.0";
    s.Level = "v1";
    s.PackageExt = ext;
    return s;
  }
  int packageRequests() {
    std::ifstream f(srv.prefix + "/access.log");
    int n = 0;
    std::string l;
    while (std::getline(f, l)) n += l.find("/rel/orvane-") != std::string::npos;
    return n;
  }
  FileServer srv;
  std::string dir, exe;
};

TEST_P(Core, Update) {
  const auto& c = GetParam();
  const std::string version = c.latest.substr(0, c.latest.find('\n'));
  const std::string pkgName = kExe + "-" + version + c.ext;
  std::string pkg = make(srv, c.kind, c.items);
  srv.Put("rel/version.txt", c.latest);
  srv.Put("rel/" + pkgName, pkg);
  switch (c.digest) {
    case Case::Good: srv.Put("rel/checksums.txt", "abc  other.gz\n" + sha256(pkg) + "  " + pkgName + "\n"); break;
    case Case::Bad: srv.Put("rel/checksums.txt", sha256(pkg + "x") + "  " + pkgName + "\n"); break;
    case Case::NoEntry: srv.Put("rel/checksums.txt", sha256(pkg) + "  other.gz\n" + sha256(pkg) + "  x\n"); break;
    case Case::Missing: break;
  }
  if (c.leftover) fs::create_directories(dir + "/ulvi-update");
  CoreUpdater u(settings(c.ext));
  lunvo::testing::LogCapture logs;
  auto r = u.Update(exe, "", c.force);
  EXPECT_FALSE(fs::exists(dir + "/ulvi-update"));
  if (c.err.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(exe), "new");
    EXPECT_EQ(readFile(dir + "/ulvi-backup/lunvo-core"), "old");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    auto info = logs.Lines(log::LogLevel::Info);
    EXPECT_EQ(info.back(), "updater: finished");
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << r.error().message();
  EXPECT_EQ(readFile(exe), "old");
  if (!c.restored) {
    EXPECT_FALSE(fs::exists(dir + "/ulvi-backup/lunvo-core"));
  }
}

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({.name = "GzipGood"});
  v.push_back({.name = "GzipHeaderPathReducedToBaseName", .items = {"/somewhere/else/" + kExe + "=new"}});
  v.push_back({.name = "ZipGood", .ext = ".zip", .kind = "zip", .items = {"deep/dir/" + kExe + "=new", "more=x"}});
  v.push_back({.name = "BadDigest", .digest = Case::Bad, .err = "verifying: SHA-256 digest mismatch"});
  v.push_back({.name = "MissingDigest", .digest = Case::Missing,
               .err = "verifying: fetch digest: bad response status: 404 Not Found"});
  v.push_back({.name = "DigestWithoutEntry", .digest = Case::NoEntry, .err = "verifying: no digest published for"});
  v.push_back({.name = "SameVersion", .latest = "v1.0.0\n", .err = "update error: already using latest version v1.0.0"});
  v.push_back({.name = "SameVersionForced", .latest = "v1.0.0\n", .force = true});
  v.push_back({.name = "BadVersionText", .latest = "../../x\n", .err = "get latest version: invalid version text"});
  v.push_back({.name = "ZipFolderFirst", .ext = ".zip", .kind = "zip", .items = {"dir/", "dir/" + kExe + "=new"},
               .err = "unpacking: .zip unpack failed: the target file is a directory"});
  v.push_back({.name = "LeftoverWorkFolder", .leftover = true, .err = "downloading: mkdir error: "});
  v.push_back({.name = "WrongExecutableNameRestoresBackup", .items = {"other=new"}, .err = "replacing: ",
               .restored = true});
  // Packages of a few hundred KiB (below kMaxPackageSize) that unpack one byte past the cap.
  v.push_back({.name = "GzipBomb", .items = {kExe + "@268435457"},
               .err = "unpacking: .gz unpack failed: " + kExe + " unpacks to more than 268435456 bytes"});
  v.push_back({.name = "ZipBomb", .ext = ".zip", .kind = "zip", .items = {kExe + "@268435457"},
               .err = "unpacking: .zip unpack failed: " + kExe + " unpacks to more than 268435456 bytes"});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Packages, Core, ::testing::ValuesIn(cases()),
                         [](const auto& i) { return i.param.name; });

TEST_F(Core, SameVersionDownloadsNothingAndLargePackageIsRefused) {
  srv.Put("rel/version.txt", "v1.0.0\n");
  CoreUpdater u(settings(".gz"));
  ASSERT_FALSE(u.Update(exe, "release", false));
  EXPECT_EQ(packageRequests(), 0);

  srv.Put("rel/version.txt", "v2\n");
  srv.Put("rel/" + kExe + "-v2.gz", std::string(CoreUpdater::kMaxPackageSize, 'x'));
  auto r = u.Update(exe, "release", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "downloading: attempted to read more than 33554432 bytes");
  EXPECT_EQ(readFile(exe), "old");

  auto missing = u.Update(dir + "/none", "", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("check currentExePath \"" + dir + "/none\": "));
}

TEST(Channel, Pick) {
  struct C {
    std::string channel, version;
    Channel want;
  } cases[] = {{"ALPHA", "v1.0", Channel::Prerelease},   {"", "alpha-123", Channel::Prerelease},
               {"release", "alpha-1", Channel::Release}, {"", "v1.0", Channel::Release},
               {"beta", "v1.0", Channel::Release},       {"Release", "v1", Channel::Release}};
  for (const auto& c : cases) EXPECT_EQ(PickChannel(c.channel, c.version), c.want) << c.channel << c.version;
}

}  // namespace
}  // namespace lunvo::component::updater
