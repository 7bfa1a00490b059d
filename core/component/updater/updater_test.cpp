#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "component/geodata/fetch.h"
#include "component/geodata/file_server_test.h"
#include "component/geodata/fixtures_test.h"
#include "component/geodata/geodata.h"
#include "component/dialer/dialer.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/http_request.h"
#include "component/resource/vehicle.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "common/base/testing/testing.h"
#include "testing/log_capture.h"

namespace lunvo::component::updater {
namespace {

namespace fs = std::filesystem;
using geodata::testing::FileServer;
using geodata::testing::TempHome;

IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

std::string makeMmdb(const TempHome& home, const std::string& kind, const std::string& name) {
  std::string cmd = "perl ../mmdb/testdata/make_mmdb.pl " + kind + " " + home.File(name);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return home.Read(name);
}

// A list file's bytes (made in a scratch folder; the data directory is put back after).
std::string listBytes(const std::string& kind, std::string_view json) {
  TempHome scratch;
  scratch.WriteList(kind, "x.dat", json);
  return scratch.Read("x.dat");
}

class Updater : public ::testing::Test {
protected:
  void SetUp() override {
    geodata::ResetForTest();
    resource::SetETag(true);
    srv = FileServer::Start();
    ASSERT_NE(srv.port, 0) << "nginx did not start";
    // Source files in their own folder, published by nginx.
    src.WriteList("site", "site.dat", geodata::testing::kSiteList);
    src.WriteList("ip", "ip.dat", geodata::testing::kIpList);
    for (auto n : {"site.dat", "ip.dat"}) srv.Put(n, src.Read(n));
    srv.Put("country.mmdb", makeMmdb(src, "maxmind", "country.mmdb"));
    srv.Put("asn.mmdb", makeMmdb(src, "geolite-asn", "asn.mmdb"));
    constant::Path().SetHomeDir(home.Dir());
    geodata::SetGeoSiteUrl(srv.Url("site.dat"));
    geodata::SetGeoIpUrl(srv.Url("ip.dat"));
    geodata::SetMmdbUrl(srv.Url("country.mmdb"));
    geodata::SetASNUrl(srv.Url("asn.mmdb"));
  }
  void TearDown() override {
    SetContentReader(nullptr);
    resource::SetInnerDialer(nullptr);
    resource::SetETag(false);
    geodata::ResetForTest();
  }
  int requests() const {
    std::ifstream f(srv.prefix + "/access.log");
    int n = 0;
    std::string l;
    while (std::getline(f, l)) ++n;
    return n;
  }
  // The count once nginx has logged every request made so far (unchanged for 100 ms).
  int settledRequests() const {
    int got = requests();
    for (int i = 0, still = 0; i < 300 && still < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int now = requests();
      still = now == got ? still + 1 : 0;
      got = now;
    }
    return got;
  }
  // nginx logs a request after its response has gone out: waits (bounded) until at least n
  // requests are logged, and gives the count then.
  int requestsAtLeast(int n) const {
    int got = requests();
    (void)lunvo::common::base::testing::Eventually([&] { return (got = requests()) >= n; });
    return got;
  }
  TempHome src;
  FileServer srv;
  TempHome home;  // last, so the path record points here
};

struct PathCase {
  std::string name;
  Result<void> (*update)(const std::string&);
  std::string file;    // in the data directory
  std::string source;  // on the server
  std::string errName;  // the kind as the error texts name it
  void (*setUrl)(std::string);
  Result<void> (*init)();  // marks the kind in use
  bool geodataMode;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The data directory's entries other than the engine's cache file ("cache.db", which the
// refresh opens to keep entity tags).
std::vector<std::string> entriesBesideCache(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (!n.starts_with("cache.db")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WithPath : public Updater, public ::testing::WithParamInterface<PathCase> {};

TEST_P(WithPath, ReplacesFileWithCheckedDownload) {
  const auto& c = GetParam();
  home.WriteRaw(c.file, "old");
  ASSERT_TRUE(c.update(home.File(c.file)));
  EXPECT_EQ(home.Read(c.file), src.Read(c.source));
  struct stat st {};
  ASSERT_EQ(::stat(home.File(c.file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_P(WithPath, NotFoundOrInvalidKeepsTheOldFile) {
  const auto& c = GetParam();
  home.WriteRaw(c.file, "old");
  srv.Put(c.source, "this is not a database");
  auto r = c.update(home.File(c.file));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid ")) << r.error().message();
  EXPECT_EQ(home.Read(c.file), "old");
  fs::remove(srv.prefix + "/www/" + c.source);
  r = c.update(home.File(c.file));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("can't download ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("bad response status: 404 Not Found"));
  EXPECT_EQ(home.Read(c.file), "old");
  // Nothing but the file itself is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(home.Dir()), fs::directory_iterator()), 1);
}

// A server that announces the whole length and closes early: neither the single-file
// replacement nor the refresh of the kind in use changes the file or leaves a temporary one.
TEST_P(WithPath, TruncatedBodyChangesNothing) {
  const auto& c = GetParam();
  auto shortSrv = geodata::testing::ShortBodyServer::Start(src.Read(c.source));
  ASSERT_NE(shortSrv.port, 0) << "the short-body server did not start";
  const std::string want = "can't download " + c.errName + " database file: unexpected EOF";

  home.WriteRaw(c.file, "old");
  c.setUrl(shortSrv.Url(c.source));
  auto r = c.update(home.File(c.file));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(home.Read(c.file), "old");
  EXPECT_EQ(entriesBesideCache(home.Dir()), std::vector<std::string>{c.file});

  home.WriteRaw(c.file, src.Read(c.source));
  geodata::SetGeodataMode(c.geodataMode);
  ASSERT_TRUE(c.init());
  r = UpdateGeoDatabases();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(home.Read(c.file), src.Read(c.source));
  EXPECT_EQ(entriesBesideCache(home.Dir()), std::vector<std::string>{c.file});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WithPath,
    ::testing::Values(PathCase{"MMDB", UpdateMMDBWithPath, "geoip.ulvidb", "country.mmdb", "MMDB",
                               geodata::SetMmdbUrl, geodata::InitGeoIP, false},
                      PathCase{"ASN", UpdateASNWithPath, "ASN.mmdb", "asn.mmdb", "ASN", geodata::SetASNUrl,
                               geodata::InitASN, false},
                      PathCase{"GeoIp", UpdateGeoIpWithPath, "GeoIP.dat", "ip.dat", "GeoIP",
                               geodata::SetGeoIpUrl, geodata::InitGeoIP, true},
                      PathCase{"GeoSite", UpdateGeoSiteWithPath, "GeoSite.dat", "site.dat", "GeoSite",
                               geodata::SetGeoSiteUrl, geodata::InitGeoSite, false}),
    [](const auto& i) { return i.param.name; });

std::string archive(const FileServer& srv, const std::string& kind, const std::vector<std::string>& items);

// Engine-internal dials, recorded and then made directly (as the dispatcher's DIRECT would).
struct Dials {
  std::mutex mu;
  std::vector<std::string> seen;  // "address|special proxy"
  size_t Count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

Task<Result<NetConnPtr>> recordingDial(Dials* d, Context ctx, std::string address, std::string proxy) {
  {
    std::lock_guard lk(d->mu);
    d->seen.push_back(address + "|" + proxy);
  }
  std::string network = "tcp";  // named: no temporary inside the co_await (g++ 12)
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
}

// Every download (a missing file, a single-file replacement, the refresh, the web UI) is an
// engine request that enters the dispatcher once it has been handed over.
TEST_F(Updater, DownloadsGoThroughTheDispatcher) {
  Dials dials;
  Dials* d = &dials;
  resource::SetInnerDialer([d](Context ctx, std::string address, std::string proxy) {
    return recordingDial(d, std::move(ctx), std::move(address), std::move(proxy));
  });
  ASSERT_TRUE(geodata::InitGeoSite());  // missing: downloaded
  const size_t afterInit = dials.Count();
  EXPECT_GE(afterInit, 1u);
  ASSERT_TRUE(UpdateASNWithPath(home.File("ASN.mmdb")));
  const size_t afterPath = dials.Count();
  EXPECT_GT(afterPath, afterInit);
  ASSERT_TRUE(UpdateGeoDatabases());
  const size_t afterRefresh = dials.Count();
  EXPECT_GT(afterRefresh, afterPath);
  srv.Put("ui.zip", archive(srv, "zip", {"index.html=routed"}));
  UIUpdater ui("", srv.Url("ui.zip"), "");
  ASSERT_TRUE(ui.DownloadUI());
  EXPECT_EQ(home.Read("ui/index.html"), "routed");
  EXPECT_GT(dials.Count(), afterRefresh);
  const std::string want = "127.0.0.1:" + std::to_string(srv.port) + "|";
  std::lock_guard lk(dials.mu);
  for (const auto& s : dials.seen) EXPECT_EQ(s, want);
}

TEST_F(Updater, ListWithoutCnFailsValidation) {
  srv.Put("ip.dat", listBytes("ip", R"([{"code": "us", "cidr": [["8.8.8.0", 24]]}])"));
  auto r = UpdateGeoIpWithPath(home.File("GeoIP.dat"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid GeoIP database file: country cn not found");
  EXPECT_FALSE(fs::exists(home.File("GeoIP.dat")));
}

TEST_F(Updater, NothingInUseDownloadsNothing) {
  lunvo::testing::LogCapture logs;
  ASSERT_TRUE(UpdateGeoDatabases());
  EXPECT_EQ(requests(), 0);
  auto info = logs.Lines(log::LogLevel::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "[GEO] Start updating GEO database");
  EXPECT_EQ(info[1], "[GEO] Updating GEO database");
}

TEST_F(Updater, RefreshUsesEntityTagsAndSkipsUnchangedContent) {
  ASSERT_TRUE(geodata::InitGeoSite());
  ASSERT_TRUE(geodata::InitGeoIP());
  ASSERT_TRUE(geodata::InitASN());
  auto before = settledRequests();
  // Same content as the files in place: written by nothing, caches kept.
  auto matcher = *geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(UpdateGeoDatabases());
  EXPECT_EQ(requestsAtLeast(before + 3), before + 3);
  EXPECT_EQ(*geodata::LoadGeoSiteMatcher("cn"), matcher);
  // Now the tags are known: the next refresh is conditional and nginx answers 304.
  ASSERT_TRUE(UpdateGeoDatabases());
  (void)requestsAtLeast(before + 6);
  std::ifstream log(srv.prefix + "/access.log");
  std::string line, all;
  while (std::getline(log, line)) all += line + "\n";
  EXPECT_NE(all.find("\" 304 "), std::string::npos) << all;
  EXPECT_EQ(*geodata::LoadGeoSiteMatcher("cn"), matcher);

  // Changed content replaces the file and clears the cache.
  srv.Put("site.dat", listBytes("site", R"([{"code": "cn", "domain": [["Full", "new.cn"]]}])"));
  ASSERT_TRUE(UpdateGeoDatabases());
  auto fresh = *geodata::LoadGeoSiteMatcher("cn");
  EXPECT_NE(fresh, matcher);
  EXPECT_TRUE(fresh->MatchDomain("new.cn"));
  EXPECT_TRUE(matcher->MatchDomain("baidu.com"));  // a held matcher stays usable
}

TEST_F(Updater, RefreshErrorsAndConcurrentCall) {
  ASSERT_TRUE(geodata::InitASN());
  SetContentReader([](const std::string&, const common::utils::HashType&) -> Result<Content> {
    return Content{};
  });
  auto r = UpdateGeoDatabases();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't download ASN database file: no data");

  std::atomic<bool> entered{false}, release{false};
  SetContentReader([&](const std::string&, const common::utils::HashType&) -> Result<Content> {
    entered = true;
    while (!release) std::this_thread::yield();
    return Fail("offline");
  });
  std::thread first([] { (void)UpdateGeoDatabases(); });
  while (!entered) std::this_thread::yield();
  auto second = UpdateGeoDatabases();
  release = true;
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "GEO database is updating, skip");
}

size_t threadCount() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// The kinds of one update run side by side, on threads the runtime already has: none is made
// for them.
TEST_F(Updater, RefreshRunsKindsTogetherWithoutThreadsOfTheirOwn) {
  ASSERT_TRUE(geodata::InitGeoSite());
  ASSERT_TRUE(geodata::InitGeoIP());
  ASSERT_TRUE(geodata::InitASN());
  const size_t before = threadCount();
  std::atomic<int> entered{0};
  std::mutex mu;
  std::vector<size_t> during;
  SetContentReader([&](const std::string&, const common::utils::HashType& old) -> Result<Content> {
    ++entered;
    if (!common::base::testing::Eventually([&] { return entered.load() == 3; })) return Fail("the kinds ran one at a time");
    {
      std::lock_guard lk(mu);
      during.push_back(threadCount());
    }
    Content c;
    c.Hash = old;
    c.Unchanged = true;
    return c;
  });
  ASSERT_TRUE(UpdateGeoDatabases());
  std::lock_guard lk(mu);
  ASSERT_EQ(during.size(), 3u);
  for (size_t n : during) EXPECT_EQ(n, before);
}

Task<int> updateOrEntered(std::atomic<bool>* entered) {
  using namespace asio::experimental::awaitable_operators;
  auto update = UpdateGeoDatabasesTask();
  auto inside = common::base::testing::EventuallyAsync([entered] { return entered->load(); });
  auto first = co_await (std::move(update) || std::move(inside));
  co_return static_cast<int>(first.index());
}

// A caller that stops waiting gets no result, and the update it started still holds the
// running flag until its kinds have ended.
TEST_F(Updater, CancelledRefreshKeepsRefusingUntilItsWorkEnds) {
  ASSERT_TRUE(geodata::InitASN());
  std::atomic<bool> entered{false}, release{false};
  SetContentReader([&](const std::string&, const common::utils::HashType&) -> Result<Content> {
    entered = true;
    if (!common::base::testing::Eventually([&] { return release.load(); })) return Fail("not released");
    return Fail("offline");
  });
  ASSERT_EQ(RunSync(DefaultRuntime().control(), updateOrEntered(&entered)), 1);
  auto second = UpdateGeoDatabases();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "GEO database is updating, skip");
  release = true;
  SetContentReader([](const std::string&, const common::utils::HashType& old) -> Result<Content> {
    Content c;
    c.Hash = old;
    c.Unchanged = true;
    return c;
  });
  EXPECT_TRUE(common::base::testing::Eventually([] { return UpdateGeoDatabases().has_value(); }));
}

// The refresh compares the download with the file in place: a link from the data directory to
// a file outside is no file (its content is neither read nor compared), a link inside is read.
TEST_F(Updater, RefreshReadsTheOldFileUnderTheSafePathRule) {
  ASSERT_TRUE(geodata::InitASN());
  const std::string inUse = home.Read("ASN.mmdb");
  src.WriteRaw("outside.mmdb", "outside the data directory");
  home.WriteRaw("inner.mmdb", inUse);
  struct Case {
    std::string target;
    bool read;
  };
  for (const Case& c : {Case{src.File("outside.mmdb"), false}, Case{"inner.mmdb", true},
                        Case{home.File("inner.mmdb"), true}}) {
    fs::remove(home.File("ASN.mmdb"));
    fs::create_symlink(c.target, home.File("ASN.mmdb"));
    common::utils::HashType seen;
    SetContentReader([&](const std::string&, const common::utils::HashType& old) -> Result<Content> {
      seen = old;
      return Fail("offline");
    });
    ASSERT_FALSE(UpdateGeoDatabases()) << c.target;
    if (c.read) {
      EXPECT_TRUE(seen == common::utils::MakeHash(std::string_view(inUse))) << c.target;
    } else {
      EXPECT_FALSE(seen.IsValid()) << c.target;
    }
  }
}

// Lookups on every kind while the databases are replaced again and again: each lookup ends on
// the reader or matcher it took (checked under ThreadSanitizer in the sanitizer tree).
TEST_F(Updater, LookupsDuringUpdatesStayClean) {
  ASSERT_TRUE(geodata::InitGeoSite());
  ASSERT_TRUE(geodata::InitGeoIP());
  ASSERT_TRUE(geodata::InitASN());
  std::string countryA = src.Read("country.mmdb");
  std::string countryB = makeMmdb(src, "sing", "b.mmdb");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto codes = mmdb::IPInstance()->LookupCode(ip("1.2.3.4"));
        if (codes.size() != 1 || (codes[0] != "cn" && codes[0] != "Cn")) ++wrong;
        if (mmdb::ASNInstance()->LookupASN(ip("1.2.3.4")).first != "13335") ++wrong;
        auto m = geodata::LoadGeoSiteMatcher("cn");
        if (!m || !(*m)->MatchDomain("baidu.com")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    srv.Put("country.mmdb", i % 2 ? countryA : countryB);
    ASSERT_TRUE(UpdateGeoDatabases());
    ASSERT_TRUE(UpdateASNWithPath(home.File("ASN.mmdb")));
    ASSERT_TRUE(UpdateGeoSiteWithPath(home.File("GeoSite.dat")));
    geodata::ClearGeoSiteCache();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- web UI ----

// The archive is written in the server's folder (a TempHome would move the data directory).
std::string archive(const FileServer& srv, const std::string& kind,
                    const std::vector<std::string>& items) {
  const std::string out = srv.prefix + "/archive";
  std::string cmd = "/usr/bin/python3 testdata/make_archive.py " + kind + " " + out;
  for (const auto& i : items) cmd += " '" + i + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct UiCase {
  std::string name;
  std::string kind;
  std::vector<std::string> items;
  std::vector<std::string> wantFiles;  // relative to the UI folder, "name=content"
  std::string err;
};

class Ui : public Updater, public ::testing::WithParamInterface<UiCase> {};

TEST_P(Ui, DownloadAndUnpack) {
  const auto& c = GetParam();
  srv.Put("ui.bin", c.kind == "raw" ? std::string("PK\x03", 3) : archive(srv, c.kind, c.items));
  UIUpdater u("", srv.Url("ui.bin"), "");
  fs::create_directories(home.File("ui"));
  home.WriteRaw("ui/old.html", "old");
  auto r = u.DownloadUI();
  EXPECT_FALSE(fs::exists(home.File("downloadUI.tmp")));
  if (!c.err.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << r.error().message();
    EXPECT_EQ(home.Read("ui/old.html"), "old");
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(home.File("ui/old.html")));
  for (const auto& f : c.wantFiles) {
    auto eq = f.find('=');
    EXPECT_EQ(home.Read("ui/" + f.substr(0, eq)), f.substr(eq + 1)) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Ui,
    ::testing::Values(
        UiCase{"Zip", "zip", {"index.html=hi", "js/", "js/app.js=x"}, {"index.html=hi", "js/app.js=x"}, ""},
        UiCase{"ZipSingleRoot", "zip", {"dist/", "dist/index.html=root", "dist/a/b.txt=b"},
               {"index.html=root", "a/b.txt=b"}, ""},
        UiCase{"TarGz", "tgz", {"index.html=t", "css/", "css/s.css=c"}, {"index.html=t", "css/s.css=c"}, ""},
        UiCase{"TarGzSingleRoot", "tgz", {"top/", "top/index.html=t"}, {"index.html=t"}, ""},
        UiCase{"ZipLinkSkipped", "zip", {"index.html=i", "evil->/etc/passwd"}, {"index.html=i"}, ""},
        UiCase{"ZipSlip", "zip", {"index.html=i", "../../escape.txt=bad"}, {},
               "can't extract compressed file: invalid file path: "},
        UiCase{"TarSlip", "tgz", {"a/../../escape.txt=bad"}, {},
               "can't extract compressed file: invalid file path: "},
        UiCase{"TarAbsolute", "tgz", {"/tmp/abs.txt=bad"}, {},
               "can't extract compressed file: invalid file path: "},
        UiCase{"ThreeBytes", "raw", {}, {}, "can't extract compressed file: unknown or unsupported file type"},
        // Bombs: a few hundred KiB of deflated zeros each, unpacking past a cap by one byte.
        UiCase{"ZipEntryPastCap", "zip", {"index.html=i", "big.bin@268435457"}, {},
               "can't extract compressed file: archive entry big.bin unpacks to more than 268435456 bytes"},
        UiCase{"TarGzEntryPastCap", "tgz", {"index.html=i", "big.bin@268435457"}, {},
               "can't extract compressed file: archive entry big.bin unpacks to more than 268435456 bytes"},
        UiCase{"ZipTotalPastCap", "zip", {"a.bin@209715200", "b.bin@209715200", "c.bin@117440513"}, {},
               "can't extract compressed file: archive unpacks to more than 536870912 bytes"}),
    [](const auto& i) { return i.param.name; });

// Unpacking into a folder that already holds links: an entry is never written through a link
// that leaves the folder (a link to a folder or a file outside), while one that stays inside is
// followed.
TEST_F(Updater, UiExtractDoesNotFollowLinksOut) {
  const std::string outside = src.File("outside");
  fs::create_directories(outside);
  src.WriteRaw("outside/target.txt", "untouched");
  struct Case {
    std::string name;
    std::vector<std::string> items;
    std::string err;   // prefix; empty: unpacked
    std::string want;  // "name=content" under the destination when unpacked
  };
  const std::vector<Case> cases = {
      {"FileUnderLinkedFolder", {"css/s.css=c"}, "invalid file path: ", ""},
      {"FolderUnderLinkedFolder", {"css/deep/"}, "invalid file path: ", ""},
      {"FileDeepUnderLinkedFolder", {"css/a/b/c.txt=c"}, "invalid file path: ", ""},
      {"ClimbThroughInnerLink", {"inner/../css/x.txt=x"}, "invalid file path: ", ""},
      {"LinkedFile", {"target.txt=x"}, "open ", ""},
      {"InsideLink", {"inner/a.txt=a"}, "", "real/a.txt=a"},
  };
  for (const auto& kind : {"zip", "tgz"}) {
    for (const auto& c : cases) {
      const std::string dest = home.File("dest");
      fs::remove_all(dest);
      fs::create_directories(dest + "/real");
      fs::create_directory_symlink(outside, dest + "/css");
      fs::create_symlink(outside + "/target.txt", dest + "/target.txt");
      fs::create_directory_symlink("real", dest + "/inner");
      auto r = Extract(archive(srv, kind, c.items), dest);
      const std::string label = std::string(kind) + " " + c.name;
      if (c.err.empty()) {
        ASSERT_TRUE(r) << label << ": " << r.error().message();
        const auto eq = c.want.find('=');
        EXPECT_EQ(home.Read("dest/" + c.want.substr(0, eq)), c.want.substr(eq + 1)) << label;
      } else {
        ASSERT_FALSE(r) << label;
        EXPECT_TRUE(r.error().message().starts_with(c.err)) << label << ": " << r.error().message();
      }
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"target.txt"}) << label;
      EXPECT_EQ(src.Read("outside/target.txt"), "untouched") << label;
    }
  }
}

// A UI folder whose place is linked out of the data directory is refused before anything in it
// is removed or written; a folder linked to a place inside is used.
TEST_F(Updater, UiFolderLinkedOutIsRefused) {
  srv.Put("ui.zip", archive(srv, "zip", {"index.html=new"}));
  const std::string elsewhere = src.File("elsewhere");
  fs::create_directories(elsewhere);
  src.WriteRaw("elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(elsewhere, home.File("ui"));
  UIUpdater u("", srv.Url("ui.zip"), "");
  auto r = u.DownloadUI();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(constant::ErrNotSafePath())) << r.error().message();
  EXPECT_EQ(src.Read("elsewhere/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(elsewhere + "/index.html"));

  fs::remove(home.File("ui"));
  fs::create_directories(home.File("panel"));
  home.WriteRaw("panel/old.html", "old");
  fs::create_directory_symlink(home.File("panel"), home.File("ui"));
  ASSERT_TRUE(u.DownloadUI());
  EXPECT_EQ(home.Read("panel/index.html"), "new");
  EXPECT_FALSE(fs::exists(home.File("panel/old.html")));
}

TEST_F(Updater, UiNotFoundAndAutoDownload) {
  UIUpdater missing("", srv.Url("none.zip"), "");
  auto r = missing.DownloadUI();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't download file: bad response status: 404 Not Found");

  srv.Put("ui.zip", archive(srv, "zip", {"index.html=auto"}));
  auto namedPtr = NewUiUpdater("", srv.Url("ui.zip"), "board");
  UIUpdater& named = *namedPtr;
  EXPECT_TRUE(named.AutoDownload());
  EXPECT_EQ(named.Path(), home.Dir() + "/ui/board");
  named.AutoDownloadUI();
  EXPECT_EQ(home.Read("ui/board/index.html"), "auto");
  int before = settledRequests();
  lunvo::testing::LogCapture logs;
  named.AutoDownloadUI();  // the folder is not empty now
  EXPECT_EQ(settledRequests(), before);
  auto info = logs.Lines(log::LogLevel::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "UI already exists, skip downloading"), info.end());

  UIUpdater off("", srv.Url("ui.zip"), "");
  EXPECT_FALSE(off.AutoDownload());
  UIUpdater ext("panel", "", "");
  EXPECT_EQ(ext.Path(), home.Dir() + "/panel");
  EXPECT_TRUE(ext.AutoDownload());
}

}  // namespace
}  // namespace lunvo::component::updater
