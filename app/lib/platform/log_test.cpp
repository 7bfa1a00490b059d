/*
 * Tests the sanitiser, the encrypted log file and CommonPrint. The sanitiser is held against
 * tables of expected texts, against a std::regex form of the same masks on random lines, and
 * against very long lines. The log file tests share a fixture with a temporary folder and a clock
 * moved by hand, so batching and day changes need no real waiting. What they write is mostly
 * checked by decrypting it with a Python script and the private half of a test key, so python3 has
 * to be installed.
 */
#include "platform/log.h"

#include <memory>
#include <random>
#include <regex>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/log_file.h"

namespace lunvo::app {
namespace {

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct SanitizeCase {
  std::string name, in, out;
};
class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

// A row passes through the whole chain of masks, so its expected text is the joint result, not
// that of one mask.
TEST_P(Sanitize, MatchesTable) { EXPECT_EQ(logsanitize::apply(GetParam().in), GetParam().out); }

// Several rows sit on a limit. "Basic abcdefg" stays because its token has 7 characters and the
// mask asks for 8. In "pwd='x y'" the value ends at the blank, where no closing quote stands, so
// nothing matches. "link_user_is_no_email" depends on the order of the passes: the user becomes
// "***" first, and as "*" is no local character, the e-mail mask finds no address left.
// "token_quoted" shows that the quotes go together with the value.
INSTANTIATE_TEST_SUITE_P(
    Log, Sanitize,
    ::testing::Values(
        SanitizeCase{"empty", "", ""},
        SanitizeCase{"token_quoted", R"(token: "abc123")", "token: ***"},
        SanitizeCase{"authorization_bearer", "Authorization: Bearer abcdefghijk", "Authorization: ***"},
        SanitizeCase{"lone_basic_long", "sent Basic dXNlcjpwYXNz now", "sent Basic *** now"},
        SanitizeCase{"lone_basic_short_stays", "Basic abcdefg", "Basic abcdefg"},
        SanitizeCase{"email", "mail john.doe@example.com ok", "mail j***@example.com ok"},
        SanitizeCase{"url_empty_path_query", "GET https://api.example.com?key=1", "GET https://api.example.com/?***"},
        SanitizeCase{"url_no_path", "see https://example.com now", "see https://example.com now"},
        SanitizeCase{"url_one_segment", "https://example.com/sub", "https://example.com/sub"},
        SanitizeCase{"url_deep_path_query", "https://x.example/api/v1/user?id=7", "https://x.example/api/***"},
        SanitizeCase{"url_one_segment_query", "https://x.example/sub?token=abc", "https://x.example/sub/***"},
        SanitizeCase{"url_slash_only", "http://x.example/", "http://x.example"},
        SanitizeCase{"kv_keeps_following_param", "password=hunter2&user=bob", "password=***&user=bob"},
        SanitizeCase{"api_key_variants", "api-key=1 api_key=2 apikey=3 x-api-key: 4",
                     "api-key=*** api_key=*** apikey=*** x-api-key: ***"},
        SanitizeCase{"case_insensitive_key", "PASSWORD = 'xy', next", "PASSWORD = ***, next"},
        SanitizeCase{"unbalanced_quote_not_matched", "pwd='x y'", "pwd='x y'"},
        SanitizeCase{"chinese_text_untouched", "内核输出: 启动", "内核输出: 启动"},
        SanitizeCase{"core_error_quoting_a_link", "cannot unmarshal `trojan://S3cretPassw0rd@example.com:443?sni=a`",
                     "cannot unmarshal `trojan://***@example.com:443?sni=a`"},
        SanitizeCase{"cut_quote_of_a_link", "cannot unmarshal `trojan://S3cretPassw0rd@…`",
                     "cannot unmarshal `trojan://***@…`"},
        SanitizeCase{"url_credentials_and_path", "GET https://user:pw@sub.example/api/v1?token=1",
                     "GET https://***@sub.example/api/***"},
        SanitizeCase{"base64_userinfo", "add ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#x",
                     "add ss://***@1.2.3.4:8388#x"},
        SanitizeCase{"whole_base64_link",
                     "import vmess://eyJ2IjogIjIiLCAiaWQiOiAiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIn0= done",
                     "import vmess://*** done"},
        SanitizeCase{"link_user_is_no_email", "trojan://user@example.com:443", "trojan://***@example.com:443"}),
    [](const auto& info) { return info.param.name; });

// The masks as regular expressions, the form the sanitiser had before it scanned by hand. On
// short lines (where std::regex is safe) the scanner must give exactly what they give.
namespace reference {
// Group 1 is the scheme and host, group 2 the path, group 3 the query. A fragment is outside the
// match when no query precedes it, so it is copied as it stands. The expression is static because
// compiling it for every random line would be slow.
const std::regex& urlRe() {
  static const std::regex re(R"((https?://[^\s/?#]+)([^\s?#]*)(\?[^\s]*)?)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}
// The "?" stands inside group 3, so without a quote the group still matches, as empty text, and \3
// then asks for nothing after the value. With a quote, \3 demands the same one again.
const std::regex& secretKvRe() {
  static const std::regex re(
      R"(\b(token|access_token|auth_data|authorization|password|passwd|pwd|secret|api[_-]?key|x-api-key)\b(\s*[:=]\s*)(["']?)(?:(?:Bearer|Basic)\s+)?([^\s,;&"'}\]]+)\3)",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& bearerRe() {
  static const std::regex re(R"(\b(Bearer|Basic)\s+([A-Za-z0-9\-._~+/=]{8,}))",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& emailRe() {
  static const std::regex re(R"(\b([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*(@[A-Za-z0-9.-]+\.[A-Za-z]{2,})\b)",
                             std::regex::ECMAScript);
  return re;
}

// Copies the text between matches and rewrites each match. The rules for segments equal the
// scanner's, so a difference in the random test points at how the URL was found or cut.
std::string maskUrls(const std::string& text) {
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), urlRe());
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
    std::string host = m[1].str();
    std::string path = m[2].matched ? m[2].str() : std::string();
    bool hasQuery = m[3].matched && m[3].length() > 0;
    std::vector<std::string> segments;
    if (!path.empty() && path != "/") {
      std::size_t start = 0;
      while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!seg.empty()) { segments.push_back(seg); }
        if (slash == std::string::npos) { break; }
        start = slash + 1;
      }
    }
    if (!segments.empty()) {
      out += host + "/" + segments.front();
      if (segments.size() != 1 || hasQuery) { out += "/***"; }
    } else {
      out += hasQuery ? host + "/?***" : host;
    }
    last = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  out.append(text, last, std::string::npos);
  return out;
}

// The URL credentials pass has no regular-expression form (its Base64 check decodes): it has
// its own table, and runs first here as it does in the sanitiser.
std::string apply(const std::string& text) {
  if (text.empty()) { return text; }
  // The passes must run in the sanitiser's order, since each works on the output of the one before
  // and another order can give another text.
  std::string s = maskUrls(logsanitize::maskUrlCredentials(text));
  // Group 3 is left out of the replacement, so a quoted value loses its quotes here as in the
  // scanner.
  s = std::regex_replace(s, secretKvRe(), "$1$2***");
  s = std::regex_replace(s, bearerRe(), "$1 ***");
  s = std::regex_replace(s, emailRe(), "$1***$2");
  return s;
}
}  // namespace reference

// Calls the credentials pass alone, so paths and queries remain in the expected texts.
TEST(SanitizeUrlCredentials, MasksUserInformationAndWholeBase64Bodies) {
  // In "p@s/s@host:1" the last "@" is at index 5, so all of "p@s/s" is masked; taking the first
  // would leave part of the password. The search stops at "?" and "#", which keeps an "@" in a
  // query or fragment out of it. An "@" at index 0 has nothing before it to mask. "YWJjOmRlZg" has
  // 10 characters, below the minimum of 16, and stays.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"password holding @ and /", "trojan://p@s/s@host:1", "trojan://***@host:1"},
      {"two links", "trojan://a@h1:1, vless://b@h2:2", "trojan://***@h1:1, vless://***@h2:2"},
      {"whole base64 with a name", "ss://YWVzLTI1Ni1nY206UzNjcmV0UGFzc3cwcmRAMS4yLjMuNDo4Mzg4#name", "ss://***#name"},
      {"whole base64 cut", "vmess://eyJ2IjogIjIiLCAiaWQiOiAiYjgzMTM4", "vmess://***"},
      {"@ in the query", "https://example.com/sub?mail=a@b.example", "https://example.com/sub?mail=a@b.example"},
      {"@ after the fragment", "https://h.example/#a@b", "https://h.example/#a@b"},
      {"empty user information", "socks5://@h:1", "socks5://@h:1"},
      {"no scheme", "://pw@h", "://pw@h"},
      {"path that is no base64 of text", "file:///home/user/profiles", "file:///home/user/profiles"},
      {"short base64", "ss://YWJjOmRlZg", "ss://YWJjOmRlZg"},
      {"already masked", "trojan://***@h:1", "trojan://***@h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(logsanitize::maskUrlCredentials(c.in), c.want) << c.name;
}

TEST(SanitizeScanner, AgreesWithTheRegularExpressionsOnRandomLines) {
  // Pieces that start, end or break every mask, glued at random.
  const std::vector<std::string> pieces{
      "token", "Token", "access_token", "auth_data", "AUTHORIZATION", "password", "passwd", "pwd", "secret",
      "apikey", "api_key", "api-key", "x-api-key", "api.key", "tokens", "mytoken", "=", ":", " = ", ": ", "\"",
      "'", "Bearer", "bearer ", "Basic ", "BASIC", "abcdefgh", "dXNlcjpwYXNz", "x", "7", " ", "\t", ",", ";",
      "&", "}", "]", "@", "@example.com", "@a.b.c", ".", ".com", ".de1", "-", "_", "%", "+", "john.doe",
      "http://", "https://", "HTTPS://", "http:/", "host.example", "/", "/a", "/b/c", "?", "?q=1", "#frag",
      "内核", "é", "/?x", "a@b", "~", "==",
  };
  // The fixed seed repeats the same lines in every run. The plain remainder is used because the
  // standard fixes the numbers of mt19937, but not those of its distributions.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    // From 1 to 12 pieces of at most 13 bytes each make lines of 156 bytes at most, short enough
    // for the recursive matcher.
    const int n = static_cast<int>(rng() % 12) + 1;
    for (int k = 0; k < n; ++k) line += pieces[rng() % pieces.size()];
    // Stops at the first difference and prints the line, which can then be added to the table
    // above.
    ASSERT_EQ(logsanitize::apply(line), reference::apply(line)) << "line: " << line;
  }
}

// libstdc++'s matcher recursed once per character and crashed on such lines; every mask still
// applies to them.
TEST(SanitizeScanner, FiftyThousandCharacterLines) {
  // The letter "a" is allowed in values, tokens, paths and e-mail names alike, so one run makes
  // each of those scanners walk its full length. The row of dots covers a run of local characters
  // with no word boundary, where the e-mail mask has to give up on the whole run.
  const std::string run(50000, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"token=" + run + " tail", "token=*** tail"},
      {"Authorization: Bearer " + run, "Authorization: ***"},
      {"sent Basic " + run + "!", "sent Basic ***!"},
      {"mail " + run + "@example.com ok", "mail a***@example.com ok"},
      {"GET https://x.example/" + run + "/deep?" + run, "GET https://x.example/" + run + "/***"},
      {run, run},
      {std::string(50000, '.') + "@", std::string(50000, '.') + "@"},
  };
  // The label is cut to 40 characters, enough to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(logsanitize::apply(c.in), c.out) << c.in.substr(0, 40);
}

// A test key pair: the private half plays the support team's.
struct KeyPair {
  std::string publicPem, privatePem;
};

KeyPair makeKeyPair(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  // Frees the key when the function returns, after both PEM texts have been made from it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> guard(key, EVP_PKEY_free);
  auto pem = [](auto writer) {
    BIO* bio = BIO_new(BIO_s_mem());
    writer(bio);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into a string before
    // BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  // The private key is written without a cipher, so no passphrase is needed to read it.
  return {pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); }),
          pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
}

// Generating 4096 bits is slow, so one pair is made at first use and shared by the tests.
const KeyPair& testKeys() {
  static const KeyPair keys = makeKeyPair(4096);
  return keys;
}

class LogFileTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  // Declared in the fixture so that it outlives the LogFile objects local to the tests, whose
  // destructors may still cancel a timer. The default day of dayFile is this date.
  FakeTimers timers{parseIso("2024-03-05T10:00:00").value()};

  QString dayFile(const char* day = "20240305") const {
    return QDir(dir.filePath("logs")).filePath(QString("app-%1.lvlog").arg(day));
  }
  QStringList fileLines(const QString& path) const {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) { return {}; }
    // The file ends in a newline, so split yields an empty last part: "a\nb\n" gives three parts,
    // of which two are lines.
    QStringList l = QString::fromUtf8(f.readAll()).split('\n');
    l.removeLast();
    return l;
  }
  // Runs the Python reader; its output lines are "<header>\t<plain>".
  QStringList decrypt(const QString& path) const {
    // The script reads the key from a file, which is written anew at each call into the test's
    // temporary folder.
    QString keyPath = dir.filePath("private.pem");
    QFile k(keyPath);
    EXPECT_TRUE(k.open(QIODevice::WriteOnly));
    k.write(testKeys().privatePem.data(), static_cast<qint64>(testKeys().privatePem.size()));
    k.close();
    QProcess py;
    py.start("python3", {QString(LUNVO_APP_SOURCE_DIR) + "/lib/platform/testdata/lvlog_decrypt.py", keyPath, path});
    EXPECT_TRUE(py.waitForFinished(30000));
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    // The number before the tab tells which header of the file the record was read under, counted
    // from 1. Line breaks inside a record arrive as a backslash and "n", so one output line stands
    // for one record.
    QStringList out = QString::fromUtf8(py.readAllStandardOutput()).split('\n');
    out.removeLast();
    return out;
  }
};

TEST_F(LogFileTest, BatchesUntilTimerOrThirtyTwoLines) {
  LogFile log(testKeys().publicPem, timers);
  log.init(dir.path());
  // 31 lines are one short of a full batch, so nothing reaches the disk until the clock moves by
  // the timer's second.
  for (int i = 0; i < 31; ++i) { log.add("line " + std::to_string(i), false); }
  EXPECT_FALSE(QFileInfo::exists(dayFile()));
  timers.advance(std::chrono::seconds(1));
  QStringList lines = fileLines(dayFile());
  ASSERT_EQ(lines.size(), 2);  // header and one record
  EXPECT_TRUE(lines[0].startsWith("LVLOG1|"));
  // 7 characters for "LVLOG1|", then the wrapped key: a 4096-bit key gives 512 bytes, and Base64
  // turns them into 171 groups of 4, which is 684.
  EXPECT_EQ(lines[0].size(), 7 + 684);
  for (int i = 0; i < 32; ++i) { log.add("more " + std::to_string(i), false); }
  EXPECT_EQ(fileLines(dayFile()).size(), 3);  // the 32nd line wrote at once
  auto plain = decrypt(dayFile());
  ASSERT_EQ(plain.size(), 2);
  // The stamps still read 10:00:00 although the record was written a second later, since a line
  // takes its time when it is added.
  EXPECT_TRUE(plain[0].startsWith("1\t2024-03-05T10:00:00.000 line 0\\n2024-03-05T10:00:00.000 line 1\\n"));
  EXPECT_TRUE(plain[0].endsWith("line 30"));
  EXPECT_TRUE(plain[1].endsWith("more 31"));
}

TEST_F(LogFileTest, ErrorWritesAtOnceWithPendingLines) {
  LogFile log(testKeys().publicPem, timers);
  log.init(dir.path());
  CommonPrint print;
  print.setLogFile(&log);
  print.setConsole([](const std::string&) {});
  // This line only waits; the error after it writes both in one record, which keeps their order
  // and explains the single decrypted line.
  print.log("first token=abc");
  print.error("second");
  auto plain = decrypt(dayFile());
  ASSERT_EQ(plain.size(), 1);
  EXPECT_EQ(plain[0], "1\t2024-03-05T10:00:00.000 [Movetta] first token=***\\n2024-03-05T10:00:00.000 [Movetta] second");
}

TEST_F(LogFileTest, EarlyLinesBeyondFiveHundredAreDropped) {
  LogFile log(testKeys().publicPem, timers);
  // Numbers 0 to 499 fill the early buffer, and the last hundred are dropped, so the start of a
  // run is what survives.
  for (int i = 0; i < 600; ++i) { log.add("early " + std::to_string(i), false); }
  EXPECT_EQ(log.earlyCount(), 500u);
  log.init(dir.path());
  log.add("after", true);
  auto plain = decrypt(dayFile());
  // Joined with the same two characters that separate lines inside a record. That is why "early
  // 499\\n" is found even though it ends its record.
  QString all = plain.join("\\n");
  EXPECT_TRUE(all.contains("early 0\\n"));
  EXPECT_TRUE(all.contains("early 499\\n"));
  EXPECT_FALSE(all.contains("early 500"));
  EXPECT_LT(all.indexOf("early 499"), all.indexOf("after"));
}

TEST_F(LogFileTest, TwoRunsSameDayEachHaveTheirOwnKey) {
  {
    // The block destroys the first log before the second starts, as two runs of the application
    // would. The second one appends its own header although the file exists, giving header,
    // record, header, record.
    LogFile a(testKeys().publicPem, timers);
    a.init(dir.path());
    a.add("run one", true);
  }
  LogFile b(testKeys().publicPem, timers);
  b.init(dir.path());
  b.add("run two", true);
  QStringList lines = fileLines(dayFile());
  ASSERT_EQ(lines.size(), 4);
  EXPECT_NE(lines[0], lines[2]);
  auto plain = decrypt(dayFile());
  ASSERT_EQ(plain.size(), 2);
  EXPECT_TRUE(plain[0].startsWith("1\t") && plain[0].endsWith("run one"));
  EXPECT_TRUE(plain[1].startsWith("2\t") && plain[1].endsWith("run two"));
}

TEST_F(LogFileTest, DeletedFileAndNewDayGetAHeader) {
  LogFile log(testKeys().publicPem, timers);
  log.init(dir.path());
  log.add("one", true);
  // The log still counts its header as written, so the next record depends on the check that the
  // file exists.
  QFile::remove(dayFile());
  log.add("two", true);
  EXPECT_TRUE(fileLines(dayFile())[0].startsWith("LVLOG1|"));
  // Moves the clock to 6 March at the same hour; the new day's file needs the header again,
  // although the run key is unchanged.
  timers.advance(std::chrono::hours(24));
  log.add("next day", true);
  auto plain = decrypt(dayFile("20240306"));
  ASSERT_EQ(plain.size(), 1);
  EXPECT_TRUE(plain[0].endsWith("next day"));
}

TEST_F(LogFileTest, CleanupDeletesOldLvlogOnly) {
  QDir().mkpath(dir.filePath("logs"));
  auto touch = [&](const QString& name, int hoursAgo) {
    QFile f(QDir(dir.filePath("logs")).filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x\n");
    f.close();
    // Opened a second time so that the written data is already on disk, and no later write sets
    // the modification time back to now.
    EXPECT_TRUE(f.open(QIODevice::ReadWrite));
    // Counted from the real clock, as cleanup does; the fixture's clock stands in 2024 and plays
    // no part in a file's age.
    f.setFileTime(QDateTime::currentDateTime().addSecs(-hoursAgo * 3600), QFileDevice::FileModificationTime);
  };
  // 80 hours is past the limit of 72 and 10 is within it. The dates in the names are all old, so
  // the third file shows that the name does not decide.
  touch("app-20200101.lvlog", 80);
  touch("app-20200102.txt", 80);
  touch("app-20200103.lvlog", 10);
  LogFile log(testKeys().publicPem, timers);
  log.init(dir.path());
  QDir logs(dir.filePath("logs"));
  EXPECT_FALSE(logs.exists("app-20200101.lvlog"));
  EXPECT_TRUE(logs.exists("app-20200102.txt"));
  EXPECT_TRUE(logs.exists("app-20200103.lvlog"));
  log.add("x", false);
  // The waiting line creates the file of 5 March, which joins the surviving one of 2020 and sorts
  // ahead of it.
  auto recent = log.recentFiles();  // flushes first
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_TRUE(recent[0].endsWith("app-20240305.lvlog"));
}

TEST_F(LogFileTest, BadKeyDisablesFileLog) {
  LogFile log("not a key", timers);
  // Goes to the early buffer, which the failing init empties; the line added afterwards is refused
  // at once, so neither is left waiting.
  log.add("x", false);
  log.init(dir.path());
  EXPECT_TRUE(log.isDisabled());
  log.add("y", true);
  EXPECT_EQ(log.pendingCount(), 0u);
  // The folder was made before the key was tried, but it holds no log files, so the list is empty.
  EXPECT_TRUE(log.recentFiles().empty());
}

TEST(CommonPrintTest, PrefixesAndFeedsInMemoryListUnsanitised) {
  CommonPrint print;
  std::vector<std::string> console;
  std::vector<Log> logs;
  print.setConsole([&](const std::string& l) { console.push_back(l); });
  print.setLogSink([&](Log l) { logs.push_back(l); });
  // The same text would be masked in the log file; the console and the list receive it as given,
  // with the prefix.
  print.error("password=x");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].payload, "[Movetta] password=x");
  EXPECT_EQ(logs[0].logLevel, LogLevel::error);
  EXPECT_EQ(console, std::vector<std::string>{"[Movetta] password=x"});
  print.setIsService(true);
  print.log("svc");
  // The service line went to the console, but the sink was skipped, so the count stays at one.
  EXPECT_EQ(logs.size(), 1u);
  print.setIsService(false);
  // The sink now throws. The last call has no expectation of its own: an exception leaving it
  // would fail the test.
  print.setLogSink([](Log) { throw std::runtime_error("no controller"); });
  print.log("still fine");
}

}  // namespace
}  // namespace lunvo::app
