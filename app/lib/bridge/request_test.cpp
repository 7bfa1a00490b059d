/*
 * Exercises Request and ProfileFiles against a local Python HTTP server, and the update comparison
 * without a network. HttpTest starts the server once per suite and wraps a download in a blocking
 * get(). ProfileDownloadTest builds on it with a temporary directory, a fake clock and a validator
 * that counts its calls, so retries run without real waiting. Log lines are captured through the
 * shared console hook, which is put back before the capturing variables go away. The manifest
 * tests are a table of cases passed to updateFromManifest().
 */
#include "bridge/request.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "bridge/profile_update.h"
#include "platform/log.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using testing::waitFor;

// One loopback server for the whole suite, started by the test and ended with it.
class HttpTest : public ::testing::Test {
protected:
  // The script prints its port as the first line. Text that is not a number converts to 0, which
  // the last assertion catches.
  static void SetUpTestSuite() {
    server = new QProcess();
    server->start("python3", {QString(LUNVO_APP_SOURCE_DIR) + "/lib/bridge/testdata/http_server.py"});
    ASSERT_TRUE(server->waitForReadyRead(10000));
    port = QString::fromUtf8(server->readLine()).trimmed().toInt();
    ASSERT_GT(port, 0);
  }
  static void TearDownTestSuite() {
    server->kill();
    server->waitForFinished(5000);
    delete server;
  }
  static QUrl url(const QString& path) { return QUrl(QString("http://127.0.0.1:%1%2").arg(port).arg(path)); }

  // Turns the callback into a return value by waiting until the answer is in. EXPECT is used
  // because the ASSERT macros return without a value and so cannot stand in a function that
  // returns one.
  Result<HttpResponse> get(const QString& path, std::vector<std::pair<std::int64_t, std::int64_t>>* progress = nullptr) {
    std::optional<Result<HttpResponse>> out;
    request.getFileResponseForUrl(url(path), [&](Result<HttpResponse> r) { out = std::move(r); },
                                  [&](std::int64_t got, std::int64_t total) {
                                    if (progress) { progress->emplace_back(got, total); }
                                  });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }));
    return out ? std::move(*out) : std::unexpected(std::string("no answer"));
  }

  static inline QProcess* server = nullptr;
  static inline int port = 0;
  std::string ua = "Lunvo/v1.2.3 Platform/windows";
  // The callback reads ua at each download, so changing the string between two calls changes the
  // header.
  Request request{[this] { return ua; }};
};

TEST_F(HttpTest, DownloadCarriesUserAgentAndHeaders) {
  auto echo = get("/echo");
  ASSERT_TRUE(echo) << echo.error();
  auto headers = *json::parse(echo->body.toStdString());
  EXPECT_EQ(headers["user-agent"], ua);
  // Downloads are plain requests with no condition attached, so the server has no cause to answer
  // that nothing changed.
  EXPECT_FALSE(headers.contains("if-none-match"));
  ua = "custom/2";  // read afresh per request
  EXPECT_EQ((*json::parse(get("/echo")->body.toStdString()))["user-agent"], "custom/2");

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  auto sub = get("/sub", &progress);
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(sub->status, 200);
  EXPECT_TRUE(sub->body.startsWith("proxies: []"));
  // The mixed-case name must match the lower-cased one stored in the response.
  EXPECT_EQ(sub->headerValues("Subscription-Userinfo").size(), 1u);
  ASSERT_FALSE(progress.empty());
  // The last progress report must show the whole body as both received and total.
  EXPECT_EQ(progress.back().first, sub->body.size());
  EXPECT_EQ(progress.back().second, sub->body.size());
}

// Covers an unchanged header value, a followed redirect, an error status and the size limit on one
// Request.
TEST_F(HttpTest, EtagAndRedirectAndErrors) {
  auto etag = get("/sub-etag");
  ASSERT_TRUE(etag);
  // The quotes belong to the ETag value and must survive.
  EXPECT_EQ(etag->headerValues("etag"), std::vector<std::string>{"\"v1\""});
  auto redirected = get("/redirect");
  ASSERT_TRUE(redirected) << redirected.error();
  // The final address is the redirect's target and not the address asked for.
  EXPECT_EQ(redirected->finalUrl.path(), "/sub");
  auto missing = get("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP status 404");
  // Set last because it holds for every later download on this object. The fixture is built anew
  // for each test, so the limit does not carry over.
  request.setMaxBodyBytes(4096);
  auto big = get("/big");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("over the limit"), std::string::npos);
}

// Two services that fail in different ways come before one that works; the check must pass over
// both and return the third one's answer.
TEST_F(HttpTest, CheckIpFallsThroughFailingServices) {
  std::vector<std::string> console;
  commonPrint().setConsole([&](const std::string& l) { console.push_back(l); });
  request.setIpServices({{url("/ip/fail"), IpInfo::fromIpwhoIsJson},
                         {url("/ip/JP"), IpInfo::fromIpInfoIoJson},  // no "country": invalid
                         {url("/ip/SG"), IpInfo::fromIpSbJson}});
  std::optional<Result<std::optional<IpInfo>>> out;
  request.checkIp(std::make_shared<CancelToken>(), [&](auto r) { out = r; });
  ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
  // The hook refers to the local vector, so it is removed before the vector goes out of scope.
  commonPrint().setConsole({});
  ASSERT_TRUE(*out && **out);
  EXPECT_EQ((**out)->countryCode, "SG");
  // One line for each of the two failed services; the third succeeds and logs no error.
  EXPECT_EQ(std::count_if(console.begin(), console.end(),
                          [](const auto& l) { return l.starts_with("[Movetta] checkIp error ===> "); }),
            2);
  EXPECT_NE(std::find(console.begin(), console.end(), "[Movetta] checkIp error ===> invalid json"), console.end());
}

// Cancels straight after the start, before the event loop can deliver a response. The result must
// be the error "cancelled" and not the empty success of a list that has run out.
TEST_F(HttpTest, CheckIpCancelled) {
  commonPrint().setConsole([](const std::string&) {});
  request.setIpServices({{url("/ip/JP"), IpInfo::fromIpwhoIsJson}});
  auto token = std::make_shared<CancelToken>();
  std::optional<Result<std::optional<IpInfo>>> out;
  request.checkIp(token, [&](auto r) { out = r; });
  token->cancel();
  ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
  commonPrint().setConsole({});
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(), "cancelled");
}

// Adds what a profile update needs to the HTTP fixture: a directory for the files, a clock that
// moves on request and a validator that answers at once.
class ProfileDownloadTest : public HttpTest {
protected:
  void SetUp() override { commonPrint().setConsole([this](const std::string& l) { console.push_back(l); }); }
  void TearDown() override { commonPrint().setConsole({}); }

  Result<Profile> update(Profile p) {
    std::optional<Result<Profile>> out;
    files.update(p, [&](Result<Profile> r) { out = std::move(r); });
    // Retries wait on the fake clock: move it on whenever a wait is pending.
    EXPECT_TRUE(waitFor([&] {
      // Two seconds cover both retry waits, 1 s after the first failure and 2 s after the second,
      // so each turn fires the pending retry.
      if (timers.pending() > 0) { timers.advance(std::chrono::seconds(2)); }
      return out.has_value();
    }));
    return out ? std::move(*out) : std::unexpected(std::string("no answer"));
  }
  // Leaves the label unset, so the tests can see where update() takes it from.
  Profile profile(const QString& path) {
    Profile p = Profile::normal(url(path).toString().toStdString(), timers.now());
    return p;
  }

  QTemporaryDir dir;
  FakeTimers timers;
  AppPath paths{dir.path(), dir.path(), dir.path(), dir.path()};
  int validations = 0;
  // Declared after the paths, clock and counter it refers to, so it is destroyed before them. Text
  // containing "bad" is rejected; an empty answer accepts everything else.
  ProfileFiles files{paths, request,
                     [this](const std::string& text, std::function<void(std::string)> done) {
                       ++validations;
                       done(text.find("bad") != std::string::npos ? "yaml: line 1: did not find expected node" : "");
                     },
                     timers};
  std::vector<std::string> console;
};

// Follows a successful update from no file at all to a written one, checking the returned record,
// the content on disk and the log.
TEST_F(ProfileDownloadTest, UpdateTakesLabelAndInfoAndWritesFile) {
  Profile p = profile("/sub");
  EXPECT_FALSE(files.check(p));
  EXPECT_EQ(files.profileLastModified(p), std::nullopt);
  EXPECT_FALSE(files.check(p));  // asking did not create it
  auto r = update(p);
  ASSERT_TRUE(r) << r.error();
  // Comes from the Content-Disposition header, and shows that a name outside ASCII is decoded.
  EXPECT_EQ(r->label, "机场.yaml");
  EXPECT_EQ(r->subscriptionInfo, (SubscriptionInfo{1024, 2048, 10737418240LL, 1700000000}));
  // The fake clock stands still after the save, so the two times must be equal.
  EXPECT_EQ(r->lastUpdateDate, timers.now());
  EXPECT_TRUE(files.check(p));
  EXPECT_TRUE(files.profileLastModified(p).has_value());
  QFile f(paths.getProfilePath(p.id).value());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Text outside ASCII reaches the disk intact.
  EXPECT_TRUE(f.readAll().contains("配置"));
  // The first line announces attempt 1 and the last one reports success.
  EXPECT_EQ(console.front(), "[Movetta] 尝试更新订阅配置 (第 1 次)");
  EXPECT_EQ(console.back(), "[Movetta] 订阅配置更新成功");
}

// Covers the two other sources of a label: the user's own name beats the header, and a response
// that yields no file name leaves the id.
TEST_F(ProfileDownloadTest, LabelKeptOrFallsBackToId) {
  Profile named = profile("/sub");
  named.label = "Mine";
  EXPECT_EQ(update(named)->label, "Mine");
  Profile plain = profile("/sub-etag");
  EXPECT_EQ(update(plain)->label, plain.id);
}

// A rejection by the validator is retried like a network failure, with a new download each time,
// hence three validations. The last error reaches the caller and no file is left behind.
TEST_F(ProfileDownloadTest, RejectedProfileTriedThreeTimes) {
  Profile p = profile("/bad");
  auto r = update(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "yaml: line 1: did not find expected node");
  EXPECT_EQ(validations, 3);
  EXPECT_FALSE(files.check(p));
  // The third failure is logged as 3/3 before the error is handed over.
  EXPECT_NE(std::find(console.begin(), console.end(),
                      "[Movetta] 订阅更新失败 (尝试 3/3): yaml: line 1: did not find expected node"),
            console.end());
}

// Both failures arise before saveFile() is reached. They are retried as well, and the error
// returned is the one from the last attempt.
TEST_F(ProfileDownloadTest, RepeatedHeaderAndMissingFail) {
  auto dup = update(profile("/dup"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "a subscription header occurs more than once");
  auto missing = update(profile("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP status 404");
}

// An id with parent-directory steps has no profile path. The download still runs, because the path
// is first looked up in saveFile(), which stops there before it calls the validator.
TEST_F(ProfileDownloadTest, BadIdNeverBuildsAPath) {
  Profile p = profile("/sub");
  p.id = "../../evil";
  auto r = update(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(validations, 0);
  EXPECT_FALSE(QFile::exists(dir.filePath("evil.yaml")));
}

TEST_F(ProfileDownloadTest, CheckAndUpdateOnlyRestoresMissingFiles) {
  Profile empty = profile("/sub");
  empty.url = "";
  bool done = false;
  // With no URL there is nothing to fetch, so done must have run by the time the call returns.
  files.checkAndUpdate(empty, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(files.check(empty));
  Profile p = profile("/sub");
  done = false;
  files.checkAndUpdate(p, [&] { done = true; });
  // The fake clock is not moved here, so the file has to be restored by the first attempt.
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_TRUE(files.check(p));
  // The file now exists: an unchanged count and an immediate done show that it was not fetched
  // again.
  int before = validations;
  done = false;
  files.checkAndUpdate(p, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(validations, before);
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct ManifestCase {
  const char* name;
  const char* manifest;  // nullptr: no manifest at all
  const char* installed;
  const char* offered;   // the manifest as offered; nullptr: no update
};

class UpdateManifestTest : public ::testing::TestWithParam<ManifestCase> {};

// Compares the whole offered manifest, so fields that should pass through unchanged are checked
// along with the ones filled in.
TEST_P(UpdateManifestTest, OffersOnlyNewerReadableVersions) {
  const ManifestCase& c = GetParam();
  std::optional<Json> manifest;
  // Dereferenced without a check, so each manifest in the table must be valid JSON.
  if (c.manifest) { manifest = *json::parse(c.manifest); }
  std::vector<std::string> console;
  commonPrint().setConsole([&](const std::string& l) { console.push_back(l); });
  auto got = updateFromManifest(manifest, c.installed);
  commonPrint().setConsole({});
  if (!c.offered) {
    // The message is built when the expectation fails, and then there is a manifest to print.
    EXPECT_FALSE(got) << got->dump();
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *json::parse(c.offered));
}

// Covers equal, older and newer versions, then versions that cannot be read. With equal numbers
// the build decides: 1.4.2+9 beats 1.4.2+7, and 1.4.2+6 does not. One unreadable part blocks the
// offer even when the rest is higher, as 9.0.0+rc against 1.0.0 shows, and so does an unreadable
// installed version.
INSTANTIATE_TEST_SUITE_P(
    Request, UpdateManifestTest,
    ::testing::Values(
        ManifestCase{"newer_version_gets_tag_and_body", R"({"version":"1.4.0"})", "1.3.9",
                     R"({"version":"1.4.0","tag_name":"v1.4.0","body":"新版本发布"})"},
        ManifestCase{"same_version_written_with_v", R"({"version":"v1.4.2"})", "1.4.2", nullptr},
        ManifestCase{"tag_only_is_kept", R"({"tag_name":"v1.5.0"})", "1.4.2",
                     R"({"tag_name":"v1.5.0","body":"新版本发布"})"},
        ManifestCase{"older_tag", R"({"tag_name":"1.4.0"})", "v1.4.1", nullptr},
        ManifestCase{"build_number_decides", R"({"version":"1.4.2+9","changelog":"fixes"})", "1.4.2+7",
                     R"({"version":"1.4.2+9","changelog":"fixes","tag_name":"v1.4.2+9","body":"fixes"})"},
        ManifestCase{"older_build_number", R"({"version":"1.4.2+6"})", "1.4.2+7", nullptr},
        ManifestCase{"word_version_is_no_update", R"({"version":"next"})", "1.0.0", nullptr},
        ManifestCase{"letter_in_a_part_is_no_update", R"({"version":"2.x.0"})", "1.0.0", nullptr},
        ManifestCase{"bad_build_number_is_no_update", R"({"version":"9.0.0+rc"})", "1.0.0", nullptr},
        ManifestCase{"unreadable_installed_version", R"({"version":"2.0.0"})", "dev", nullptr},
        ManifestCase{"no_version_at_all", R"({"name":"x"})", "1.0.0", nullptr},
        ManifestCase{"no_manifest", nullptr, "1.0.0", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusing an unreadable version must leave exactly one log line, and it must contain the version
// text so the cause can be found.
TEST(UpdateManifest, UncomparableVersionIsLogged) {
  std::vector<std::string> console;
  commonPrint().setConsole([&](const std::string& l) { console.push_back(l); });
  auto got = updateFromManifest(*json::parse(R"({"version":"next"})"), "1.0.0");
  commonPrint().setConsole({});
  EXPECT_FALSE(got);
  ASSERT_EQ(console.size(), 1u);
  EXPECT_NE(console[0].find("next"), std::string::npos) << console[0];
}

}  // namespace
}  // namespace lunvo::app
