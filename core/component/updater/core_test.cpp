/*
 * Runs CoreUpdater against a local https server and checks what is left on disk. The fixture
 * starts nginx, makes a temporary folder with an executable containing "old", and builds settings
 * that point at the served folder and trust the server's test CA. The table test publishes a
 * version text, a package and a digest file for each case, calls Update, then compares the
 * executable, its backup and the work folder with the expected outcome. Further tests use the same
 * fixture for size limits, trust, redirects and name lookup; channel choice is tested without a
 * server.
 */
#include "component/updater/core.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "component/ca/pool.h"
#include "component/resolver/hosts.h"
#include "component/tls/tls_testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::component::updater {
namespace {

namespace fs = std::filesystem;

// nginx serving prefix + "/www" on loopback over https (a certificate for localhost and
// 127.0.0.1 from a CA of the test's own, in caFile) and, on plainPort, over http.
struct FileServer {
  uint16_t port = 0, plainPort = 0;
  std::string prefix, caFile;
  std::unique_ptr<lunvo::testing::Nginx> nginx;
  std::shared_ptr<void> pki;  // removes the certificates' folder

  // Each early return leaves port at 0, which is how SetUp recognises a failed start; port is set
  // only once the https listener answers.
  static FileServer Start() {
    FileServer s;
    const auto pki = tls::tlstest::MakePki();
    char tmpl[] = "/tmp/lunvo-pki-XXXXXX";
    if (!::mkdtemp(tmpl)) return s;
    const std::string pkiDir = tmpl;
    // A shared_ptr runs its deleter even for a null pointer, so the folder goes when the last
    // owner does. The path is captured by value because tmpl ends with this function.
    s.pki = std::shared_ptr<void>(nullptr, [pkiDir](void*) {
      std::error_code ec;
      fs::remove_all(pkiDir, ec);
    });
    // nginx wants the server's own certificate first, then the intermediate. The client is given
    // only the root, so the intermediate has to come from the server. Each temporary stream closes
    // at the end of its statement, so the files are complete before nginx reads them.
    std::ofstream(pkiDir + "/chain.pem") << pki.leaf.cert_pem << pki.intermediate.cert_pem;
    std::ofstream(pkiDir + "/key.pem") << pki.leaf.key_pem;
    std::ofstream(pkiDir + "/ca.pem") << pki.root.cert_pem;
    const uint16_t tlsPort = lunvo::testing::FreePort(false);
    // Doubled braces are fmt's escape for literal ones. The /redirect/ location answers with a
    // plain http address, which the redirect test expects the updater to refuse.
    s.nginx = std::make_unique<lunvo::testing::Nginx>(lunvo::testing::Nginx::StartWith(
        fmt::format("    listen 127.0.0.1:{} ssl;\n    ssl_certificate {}/chain.pem;\n"
                    "    ssl_certificate_key {}/key.pem;\n"
                    "    location /redirect/ {{ return 301 http://127.0.0.1:1/; }}\n",
                    tlsPort, pkiDir, pkiDir)));
    if (s.nginx->port == 0 || !lunvo::testing::WaitTcp(tlsPort)) return s;
    s.port = tlsPort;
    s.plainPort = s.nginx->port;
    s.prefix = s.nginx->prefix;
    s.caFile = pkiDir + "/ca.pem";
    return s;
  }
  // The folder part of name must already exist, since opening a stream creates no folders; SetUp
  // makes "rel".
  void Put(const std::string& name, std::string_view bytes) const {
    std::ofstream(prefix + "/www/" + name, std::ios::binary) << bytes;
  }
  std::string Url(const std::string& name, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port) + "/" + name;
  }
};

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two digits per byte keep leading zeros: byte 10 becomes "0a", and the 32 bytes give 64
// characters.
std::string sha256(const std::string& data) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The script path is relative, so the tests must run from the folder that holds testdata. Items
// are wrapped in single quotes for the shell and must not contain one. The result lies outside
// www, so it is not served until Put copies it there.
std::string make(const FileServer& srv, const std::string& kind, const std::vector<std::string>& items) {
  const std::string out = srv.prefix + "/pkg";
  std::string cmd = "/usr/bin/python3 testdata/make_archive.py " + kind + " " + out;
  for (const auto& i : items) cmd += " '" + i + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return readFile(out);
}

// Must agree with the System and Arch defaults and the Level set in settings(): "linux", "amd64"
// and "v1".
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

// TEST_F cases share this fixture and have no parameter, so SetUp, TearDown and the helpers must
// not call GetParam.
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
    // Only the release folder exists; a run that wrongly chose the pre-release channel would find
    // no version text.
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
    s.ExtraTrustFile = srv.caFile;
    return s;
  }
  // Counts package downloads from the access log; requests for version.txt and checksums.txt do
  // not contain "/rel/orvane-".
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
  // "v1.1.0\n" becomes "v1.1.0", so the package is published as orvane-linux-amd64-v1-v1.1.0.gz.
  const std::string version = c.latest.substr(0, c.latest.find('\n'));
  const std::string pkgName = kExe + "-" + version + c.ext;
  std::string pkg = make(srv, c.kind, c.items);
  srv.Put("rel/version.txt", c.latest);
  srv.Put("rel/" + pkgName, pkg);
  switch (c.digest) {
    // Another package's line comes first, so the updater has to look its digest up by name.
    case Case::Good: srv.Put("rel/checksums.txt", "abc  other.gz\n" + sha256(pkg) + "  " + pkgName + "\n"); break;
    case Case::Bad: srv.Put("rel/checksums.txt", sha256(pkg + "x") + "  " + pkgName + "\n"); break;
    // The right digest stands under the wrong names, which must not count as a match.
    case Case::NoEntry: srv.Put("rel/checksums.txt", sha256(pkg) + "  other.gz\n" + sha256(pkg) + "  x\n"); break;
    case Case::Missing: break;
  }
  if (c.leftover) fs::create_directories(dir + "/ulvi-update");
  CoreUpdater u(settings(c.ext));
  lunvo::testing::LogCapture logs;
  auto r = u.Update(exe, "", c.force);
  // Holds for success and failure alike, even when the folder was there before the call.
  EXPECT_FALSE(fs::exists(dir + "/ulvi-update"));
  if (c.err.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(exe), "new");
    EXPECT_EQ(readFile(dir + "/ulvi-backup/lunvo-core"), "old");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // SetUp gave the old executable this unusual mode, and the replacement must carry it.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    auto info = logs.Lines(log::LogLevel::Info);
    EXPECT_EQ(info.back(), "updater: finished");
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << r.error().message();
  EXPECT_EQ(readFile(exe), "old");
  // Failures before the replace step must leave no backup. When the replace itself fails, only the
  // return of the old executable is checked.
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
  // The text would become part of the package name, so it must be refused before any package is
  // requested.
  v.push_back({.name = "BadVersionText", .latest = "../../x\n", .err = "get latest version: invalid version text"});
  v.push_back({.name = "ZipFolderFirst", .ext = ".zip", .kind = "zip", .items = {"dir/", "dir/" + kExe + "=new"},
               .err = "unpacking: .zip unpack failed: the target file is a directory"});
  v.push_back({.name = "LeftoverWorkFolder", .leftover = true, .err = "downloading: mkdir error: "});
  // The package unpacks, but not to the expected executable name, so the failure comes after the
  // old file was moved to the backup.
  v.push_back({.name = "WrongExecutableNameRestoresBackup", .items = {"other=new"}, .err = "replacing: ",
               .restored = true});
  // Packages of a few hundred KiB (below kMaxPackageSize) that unpack one byte past the cap.
  v.push_back({.name = "GzipBomb", .items = {kExe + "@268435457"},
               .err = "unpacking: .gz unpack failed: " + kExe + " unpacks to more than 268435456 bytes"});
  v.push_back({.name = "ZipBomb", .ext = ".zip", .kind = "zip", .items = {kExe + "@268435457"},
               .err = "unpacking: .zip unpack failed: " + kExe + " unpacks to more than 268435456 bytes"});
  return v;
}

// Case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Packages, Core, ::testing::ValuesIn(cases()),
                         [](const auto& i) { return i.param.name; });

TEST_F(Core, SameVersionDownloadsNothingAndLargePackageIsRefused) {
  srv.Put("rel/version.txt", "v1.0.0\n");
  CoreUpdater u(settings(".gz"));
  ASSERT_FALSE(u.Update(exe, "release", false));
  EXPECT_EQ(packageRequests(), 0);

  srv.Put("rel/version.txt", "v2\n");
  // A package of exactly 33554432 bytes is already refused, so an accepted one must be smaller. No
  // digest file is published here: the size error comes before verification.
  srv.Put("rel/" + kExe + "-v2.gz", std::string(CoreUpdater::kMaxPackageSize, 'x'));
  auto r = u.Update(exe, "release", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "downloading: attempted to read more than 33554432 bytes");
  EXPECT_EQ(readFile(exe), "old");

  auto missing = u.Update(dir + "/none", "", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("check currentExePath \"" + dir + "/none\": "));
}

// The downloads trust the system's roots (and, in tests, the file named in the settings),
// never the profile's custom certificates; they go over https only and names are resolved by
// the operating system, never by the profile's hosts.
TEST_F(Core, DownloadsTrustOnlyTheSystemOverHttps) {
  srv.Put("rel/version.txt", "v1.0.0\n");
  // This error needs a version text that was fetched and read, so it proves that the connection
  // was accepted without downloading a package.
  const std::string latest = "update error: already using latest version v1.0.0";
  auto attempt = [&](CoreUpdaterSettings s) {
    CoreUpdater u(std::move(s));
    auto r = u.Update(exe, "", false);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(attempt(settings(".gz")), latest) << "the test's CA file is trusted";

  // The profile's custom certificates are the engine pool's: not the updater's.
  ASSERT_TRUE(ca::AddCertificate(readFile(srv.caFile)));
  auto untrusted = settings(".gz");
  untrusted.ExtraTrustFile.clear();
  const std::string refused = attempt(untrusted);
  // The pool is shared by the whole process, so it is reset before the checks.
  ca::ResetCertificate();
  EXPECT_TRUE(refused.starts_with("get latest version: ")) << refused;
  EXPECT_NE(refused, latest);

  auto plain = settings(".gz");
  // The same files are served on this port, so only the scheme can cause the refusal.
  plain.ReleaseFolder = "http://127.0.0.1:" + std::to_string(srv.plainPort) + "/rel/";
  EXPECT_EQ(attempt(plain), "get latest version: refusing http: only https is allowed");

  // A redirect to plain http is not followed either.
  auto redirected = settings(".gz");
  redirected.ReleaseFolder = srv.Url("redirect/");
  EXPECT_EQ(attempt(redirected), "get latest version: refusing a redirect to http: only https is allowed");

  // The profile's hosts would send localhost elsewhere; the system's resolver does not.
  trie::DomainTrie<resolver::HostValue> hosts;
  ASSERT_TRUE(hosts.Insert("localhost", resolver::NewHostValueByIPs({*IpAddr::Parse("127.0.0.2")})));
  resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>(std::move(hosts)));
  auto named = settings(".gz");
  named.ReleaseFolder = srv.Url("rel/", "localhost");
  const std::string byName = attempt(named);
  resolver::SetDefaultHosts(nullptr);
  EXPECT_EQ(byName, latest);
}

// An explicit "release" wins over an alpha engine version, while an empty channel leaves the
// choice to the version: "alpha-123" gives Prerelease, "v1.0" gives Release.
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
