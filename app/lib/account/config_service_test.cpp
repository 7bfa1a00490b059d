/*
 * Exercises the service against a local fake HTTP server, so retries, header handling, resolver
 * order and host probing are checked through real requests. Tests script the fake with serve or
 * fake.reply, build a service from settings, and spin in waitFor until the callback has run.
 * Afterwards they compare the result, the stored error and the requests the fake recorded. The
 * derived fixture adds a real ApiService, so that a probe's effect on the base URL can be seen.
 */
#include "account/config_service.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/testing/fake_account_service.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"

namespace lunvo::app::account {
namespace {

using lunvo::app::testing::waitFor;
using testing::FakeAccountService;

// A document with the required keys alone, so tests can erase, retype or add one key and know what
// caused the change. The optional keys are absent.
Json document(const std::string& host) {
  return Json{{"Authentication", "a"}, {"host_source", "https://www.lunvo.test"}, {"Customer", "https://t.test/g"},
              {"crisp", "site"}, {"InviteLink", "https://www.lunvo.test/r?code="},
              {"UpdateUrl", "https://www.lunvo.test/update.json"}, {"notice", 1}, {"exchange", 0},
              {"TrafficDetails", 1}, {"OnlineTicket", 0}, {"hosts", Json::array({host})},
              {"Carousel", Json::array({{{"Carouselimages", "https://i/1.png"}, {"Carouseladdress", "https://a/1"}}})}};
}

std::string base64(const Json& j) { return QByteArray::fromStdString(j.dump()).toBase64().toStdString(); }

// Listening on port 0 lets the system choose a free port. Once closed, nothing listens there, and
// a connection to it should be refused.
int closedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  const int port = s.serverPort();
  s.close();
  return port;
}

class ConfigServiceTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(fake.running()); }

  // The same fake stands for all four resolvers, told apart by path. The short receive timeout
  // limits a stalled request to half a second per try, and the retry base keeps its default of 200
  // ms.
  ConfigSettings settings(std::vector<std::string> sources) {
    const std::string b = fake.base().toStdString();
    return {.sources = std::move(sources), .resolvers = {b, b, b, b}, .apiKey = "0123456789abcdef0123456789abcdef",
            .timeouts = {.connect = std::chrono::seconds(2), .send = std::chrono::seconds(2),
                         .receive = std::chrono::milliseconds(500)},
            .allowLoopbackHttp = true};
  }
  std::string url(const std::string& path) { return fake.base().toStdString() + path; }
  // A JSON string is sent as its bare text, without the quotes dump() would add. That lets one
  // helper serve garbage, Base64 and complete documents.
  void serve(const std::string& path, const Json& doc, int status = 200) {
    fake.reply(Json{{"path", path}, {"status", status}, {"raw", doc.is_string() ? doc.get<std::string>() : doc.dump()}});
  }

  std::expected<RemoteConfig, ConfigError> fetch(ConfigService& c) {
    // The callback writes to this local by reference, so it must have run before the method
    // returns. After a timeout the expectation fails and a TEST error stands in for the outcome.
    std::optional<std::expected<RemoteConfig, ConfigError>> out;
    c.fetchConfig([&](auto r) { out = std::move(r); });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, std::chrono::seconds(15)));
    return out ? std::move(*out) : std::unexpected(ConfigError("no outcome", "TEST"));
  }

  FakeAccountService fake;
};

// The 404 of the first source must not count once the second has delivered, whichever of the two
// finishes first.
TEST_F(ConfigServiceTest, FirstValidSourceWinsAndClearsTheLastError) {
  serve("/a/ConFigOss.json", document("https://api1.lunvo.test"), 404);
  serve("/b/ConFigOss.json", document("https://api2.lunvo.test"));
  ConfigService c(settings({url("/a/ConFigOss.json"), url("/b/ConFigOss.json")}));
  auto r = fetch(c);
  ASSERT_TRUE(r) << r.error().toString();
  EXPECT_EQ(r->hosts, std::vector<std::string>{"https://api2.lunvo.test"});
  ASSERT_TRUE(c.cachedConfig());
  EXPECT_EQ(c.cachedConfig()->crisp, "site");
  EXPECT_FALSE(c.lastError());
  // The 404 was answered once: a status below 500 is not retried.
  EXPECT_EQ(fake.requestsTo("/a/ConFigOss.json").size(), 1u);
}

TEST_F(ConfigServiceTest, AllSourcesFailedNamesEachFailure) {
  serve("/missing/ConFigOss.json", Json("nope"), 404);
  // The blanks and the exclamation mark stop the strict Base64 decoding, and the text is no JSON
  // either, so both attempts of decodeConfigData fail.
  serve("/garbage/ConFigOss.json", Json("not json, not base64 !"));
  Json rejected = document("https://api.lunvo.test");
  // The value of exchange is never stored, yet its absence must still reject the document.
  rejected.erase("exchange");
  serve("/rejected/ConFigOss.json", base64(rejected));
  // Status 2 under HTTP 200 is a DNS failure inside a good HTTP answer, so it moves the chain on
  // without a retry.
  for (const char* p : {"/resolve", "/dns-query"}) { fake.reply(Json{{"path", p}, {"status", 200}, {"body", {{"Status", 2}}}}); }
  ConfigService c(settings({url("/missing/ConFigOss.json"), url("/garbage/ConFigOss.json"),
                            url("/rejected/ConFigOss.json"), "config.lunvo.test"}));
  auto r = fetch(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CONFIG_ERROR");
  EXPECT_FALSE(r.error().source);
  const std::string& m = r.error().message;
  const std::string prefix =
      "Failed to fetch config: ConfigError(CONFIG_ERROR): Failed to fetch config from all sources: ";
  ASSERT_TRUE(m.starts_with(prefix)) << m;
  EXPECT_TRUE(m.ends_with(") ")) << m;  // the inner error has no source: its text ends with a blank
  // The entries are searched for one by one because their order follows the arrival of the
  // failures.
  for (const std::string& entry :
       {url("/missing/ConFigOss.json") + "(BAD_RESPONSE: HTTP 404: Not Found)",
        url("/garbage/ConFigOss.json") + "(DECODE_ERROR: Failed to decode response data)",
        url("/rejected/ConFigOss.json") + "(UNKNOWN_ERROR: \"exchange\": expected a value)",
        std::string("config.lunvo.test(DNS_NO_VALID_RECORD: No valid TXT record found in DNS)")}) {
    EXPECT_NE(m.find(entry), std::string::npos) << entry << "\nin: " << m;
  }
  ASSERT_TRUE(c.lastError());
  EXPECT_EQ(c.lastError()->message, m);
  // All four resolvers were asked, in turn.
  EXPECT_EQ(fake.requestsTo("/resolve").size() + fake.requestsTo("/dns-query").size(), 4u);
}

TEST_F(ConfigServiceTest, A5xxSourceIsTriedFourTimesWithDoublingWaits) {
  serve("/busy/ConFigOss.json", Json("busy"), 503);
  ConfigService c(settings({url("/busy/ConFigOss.json")}));
  auto r = fetch(c);
  ASSERT_FALSE(r);
  Json seen = fake.requestsTo("/busy/ConFigOss.json");
  ASSERT_EQ(seen.size(), 4u);
  // The waits in seconds between the four requests: 200 ms times 1, 2 and 4.
  const double expected[] = {0.2, 0.4, 0.8};
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Measured between arrivals at the fake, so a gap also contains the time of a request. The
    // last one, for example, may lie between 0.78 and 1.3 seconds.
    const double gap = seen[i]["t"].get<double>() - seen[i - 1]["t"].get<double>();
    EXPECT_GE(gap, expected[i - 1] - 0.02) << "gap " << i;
    EXPECT_LE(gap, expected[i - 1] + 0.5) << "gap " << i;
  }
}

TEST_F(ConfigServiceTest, DnsTxtAnswersAreJoinedAndResolversAskedInTurn) {
  const std::string text = base64(document("https://dns-api.lunvo.test"));
  // Integer division may leave a remainder, which the last piece picks up: 100 characters split
  // into 33, 33 and 34.
  const std::size_t third = text.size() / 3;
  // DNS-ALI answers with a failure status; DNS-TENCENT has the record in pieces.
  fake.reply(Json{{"path", "/resolve"}, {"status", 200}, {"times", 1}, {"body", {{"Status", 2}}}});
  // Covers both kinds of splitting: two quoted strings inside one record, and a second record. The
  // CNAME answer of type 5 in front must not end up in the text.
  fake.reply(Json{{"path", "/dns-query"},
                  {"status", 200},
                  {"times", 1},
                  {"body",
                   {{"Status", 0},
                    {"Answer",
                     {{{"type", 5}, {"data", "cname.lunvo.test."}},
                      {{"type", 16}, {"data", "\"" + text.substr(0, third) + "\" \"" + text.substr(third, third) + "\""}},
                      {{"type", 16}, {"data", "\"" + text.substr(2 * third) + "\""}}}}}}});
  serve("/down/ConFigOss.json", Json("x"), 404);
  ConfigService c(settings({url("/down/ConFigOss.json"), "config.lunvo.test"}));
  auto r = fetch(c);
  ASSERT_TRUE(r) << r.error().toString();
  EXPECT_EQ(r->hosts, std::vector<std::string>{"https://dns-api.lunvo.test"});
  auto asked = fake.requestsTo("/dns-query");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["query"], "name=config.lunvo.test&type=TXT");
  // Shows that the resolver's Accept value replaced the default application/json.
  EXPECT_EQ(asked[0]["headers"].value("accept", ""), "application/dns-json");
  EXPECT_EQ(fake.requestsTo("/resolve").size(), 1u);
}

TEST_F(ConfigServiceTest, PayloadIsBase64OrPlainJson) {
  const Json doc = document("https://api.lunvo.test");
  EXPECT_EQ(ConfigService::decodeConfigData(QByteArray::fromStdString(doc.dump())), doc);
  // Whitespace around the Base64 text is trimmed before decoding.
  EXPECT_EQ(ConfigService::decodeConfigData(QByteArray::fromStdString("  " + base64(doc) + "\n")), doc);
  EXPECT_EQ(ConfigService::decodeConfigData("[1,2]"), std::nullopt);
  EXPECT_EQ(ConfigService::decodeConfigData(QByteArray("WzEsMl0=")), std::nullopt);  // Base64 of a list
  EXPECT_EQ(ConfigService::decodeConfigData(QByteArray("/w==")), std::nullopt);      // not UTF-8
  // No sources are needed, as the replies are handed to processDnsTxtResponse directly.
  ConfigService c(settings({}));
  // An answer of type 16 without data spoils the whole reply.
  EXPECT_FALSE(c.processDnsTxtResponse(Json{{"Answer", {{{"type", 16}}}}}));
  EXPECT_FALSE(c.processDnsTxtResponse(Json{{"Answer", Json::array()}}));
  EXPECT_TRUE(c.processDnsTxtResponse(Json{{"Answer", {{{"type", 16}, {"data", "\"" + base64(doc) + "\""}}}}}));
}

// Checks the parser alone, without a server round trip or the address rules of buildChecked.
TEST_F(ConfigServiceTest, DocumentsAreCheckedByKeyAndType) {
  Json minimal = document("https://api.lunvo.test");
  auto ok = RemoteConfig::fromJson(minimal);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->campusHosts.empty());
  EXPECT_FALSE(ok->chatra);
  struct Row {
    const char* key;
    Json value;
  };
  // Each row spoils one key of a valid document: a number as text, a fraction, a wrong element in
  // a list, a bad nested entry, and a key that is checked but not kept.
  for (const Row& row : {Row{"notice", "1"}, Row{"notice", 1.5}, Row{"hosts", Json::array({1})},
                         Row{"Carousel", Json::array({"x"})}, Row{"Authentication", 1}}) {
    Json d = minimal;
    d[row.key] = row.value;
    EXPECT_FALSE(RemoteConfig::fromJson(d)) << row.key << " = " << row.value.dump();
  }
}

TEST_F(ConfigServiceTest, RemoteDataNamesOnlyHttpsPlacesAndSafePins) {
  Json doc = document("https://api.lunvo.test");
  doc["hosts"] = {"http://api.example.test", "https://api.lunvo.test"};
  doc["UpdateUrl"] = "http://update.example.test/m.json";
  doc["host_source"] = "http://www.example.test";
  // Two pins are good, one IPv4 and one IPv6. The others fail in turn because the name is the
  // document's own API host, the order is reversed, and there are three parts.
  doc["campusHosts"] = {"10.0.0.1 intranet.example.test", "10.0.0.2 api.lunvo.test", "intranet.example.test 10.0.0.3",
                        "10.0.0.4 a b", "fd00::1 v6.example.test"};
  serve("/doc/ConFigOss.json", doc);
  ConfigSettings s = settings({url("/doc/ConFigOss.json")});
  s.allowLoopbackHttp = false;  // plain http to the loopback fake is allowed only by the hook ...
  ConfigService strict(s);
  auto refused = fetch(strict);
  ASSERT_FALSE(refused);
  // The refusal happens before a request is made, and its text reaches the caller inside the
  // combined CONFIG_ERROR message.
  EXPECT_NE(refused.error().message.find("only https sources are read"), std::string::npos);

  ConfigService c(settings({url("/doc/ConFigOss.json")}));  // ... which does not open other hosts
  auto r = fetch(c);
  ASSERT_TRUE(r) << r.error().toString();
  EXPECT_EQ(r->hosts, std::vector<std::string>{"https://api.lunvo.test"});
  // Refused single addresses come back empty, while the document as a whole is still accepted.
  EXPECT_EQ(r->updateUrl, "");
  EXPECT_EQ(r->hostSource, "");
  EXPECT_EQ(r->campusHosts, (std::vector<std::string>{"10.0.0.1 intranet.example.test", "fd00::1 v6.example.test"}));
}

class HostProbeTest : public ConfigServiceTest {
protected:
  // The host given to document() is a placeholder that the next line overwrites.
  void withHosts(const std::vector<std::string>& hosts) {
    Json doc = document("");
    doc["hosts"] = hosts;
    serve("/hosts/ConFigOss.json", doc);
  }
  // The order of these members matters: each is built from earlier ones, and destruction runs
  // backwards, so the ApiService goes before the stores it was given.
  QTemporaryDir dir;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  PreferenceSecretStore secrets{prefs};
  ApiService api{ApiSettings{.allowLoopbackHttp = true}, prefs, secrets};

  std::optional<std::string> probe(ConfigService& c) {
    c.setApiService(&api);
    // The outer optional tells whether the callback has run, the inner one whether it brought a
    // host.
    std::optional<std::optional<std::string>> out;
    c.findAvailableHost([&](std::optional<std::string> h) { out = std::move(h); });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, std::chrono::seconds(15)));
    return out ? *out : std::nullopt;
  }
};

// Nothing is cached at first, so the call also covers reading the document before probing. The
// refused host comes first in the list, which shows that position does not decide the winner.
TEST_F(HostProbeTest, TheFirstHostThatAnswersBecomesTheBaseUrl) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
  withHosts({refused, fake.base().toStdString()});
  ConfigService c(settings({url("/hosts/ConFigOss.json")}));
  EXPECT_EQ(probe(c), fake.base().toStdString());
  EXPECT_EQ(api.baseUrl(), fake.base());
  EXPECT_FALSE(c.lastError());
  auto probes = fake.requestsTo("/guest/comm/config");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0]["headers"].value("x-api-key", ""), "0123456789abcdef0123456789abcdef");
}

TEST_F(HostProbeTest, FailedHostsAreListedWithTheirReasons) {
  fake.reply(Json{{"path", "/guest/comm/config"}, {"status", 401}, {"body", {{"message", "bad key"}}}});
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
  // One host for each kind of failure: an HTTP status, an empty entry that buildChecked lets
  // through, and a refused connection. The result waits for the last of them, which is retried
  // with 1.4 seconds of pauses in total.
  withHosts({fake.base().toStdString(), "", refused});
  ConfigService c(settings({url("/hosts/ConFigOss.json")}));
  EXPECT_EQ(probe(c), std::nullopt);
  ASSERT_TRUE(c.lastError());
  EXPECT_EQ(c.lastError()->code, "NO_AVAILABLE_HOSTS");
  const std::string& m = c.lastError()->message;
  EXPECT_TRUE(m.starts_with("No available hosts found: ")) << m;
  for (const std::string& entry : {fake.base().toStdString() + " -> Host returned HTTP 401",
                                   std::string("? -> Host is empty"), refused + " -> Cannot connect to host"}) {
    EXPECT_NE(m.find(entry), std::string::npos) << entry << "\nin: " << m;
  }
  EXPECT_EQ(std::count(m.begin(), m.end(), ';'), 4);  // two " ;; " separators
  EXPECT_EQ(fake.requestsTo("/guest/comm/config").size(), 1u);  // 401 is not retried
  // With no winner the client's base URL must stay untouched.
  EXPECT_TRUE(api.baseUrl().isEmpty());
}

TEST_F(HostProbeTest, AvailabilityNeedsAFreshDocumentAndAHost) {
  // The document is valid but lists no hosts, so the read succeeds and the check fails in the
  // second step. It also leaves a cached document for the next part.
  withHosts({});
  ConfigService c(settings({url("/hosts/ConFigOss.json")}));
  c.setApiService(&api);
  std::optional<bool> ok;
  c.checkAvailability([&](bool v) { ok = v; });
  ASSERT_TRUE(waitFor([&] { return ok.has_value(); }));
  EXPECT_FALSE(*ok);
  ASSERT_TRUE(c.lastError());
  EXPECT_EQ(c.lastError()->code, "NO_HOSTS_CONFIGURED");
  EXPECT_EQ(c.lastError()->message, "No hosts configured in remote config");

  // With the document gone, the cached one does not count: the failure is the read's.
  fake.reset();
  serve("/hosts/ConFigOss.json", Json("gone"), 404);
  ok.reset();
  c.checkAvailability([&](bool v) { ok = v; });
  ASSERT_TRUE(waitFor([&] { return ok.has_value(); }));
  EXPECT_FALSE(*ok);
  EXPECT_EQ(c.lastError()->code, "CONFIG_ERROR");
  // The failed read keeps the old document in the cache, but the check stops before probing.
  EXPECT_TRUE(c.cachedConfig());
  EXPECT_TRUE(fake.requestsTo("/guest/comm/config").empty());

  fake.reset();
  // With a readable document and a host that answers, the same service recovers, and the error
  // left by the earlier steps is cleared.
  withHosts({fake.base().toStdString()});
  ok.reset();
  c.checkAvailability([&](bool v) { ok = v; });
  ASSERT_TRUE(waitFor([&] { return ok.has_value(); }));
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(c.lastError());
}

TEST(ConfigErrorTest, TextForm) {
  // The trailing blank is part of the expected text when no source is given.
  EXPECT_EQ(ConfigError("m", "C").toString(), "ConfigError(C): m ");
  EXPECT_EQ(ConfigError("m", "C", "src").toString(), "ConfigError(C): m from src");
}

}  // namespace
}  // namespace lunvo::app::account
