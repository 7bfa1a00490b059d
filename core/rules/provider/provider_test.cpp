/*
 * Drives rule providers through their public interface, from a YAML entry to a match verdict,
 * against real files, a real nginx and the process's dispatcher. The usual path is that parse
 * builds a provider, run completes its Initial, Update or SideUpdate task, and matchesHost or
 * Count then reads the entry store that the load published. The failing loads check two things,
 * the error and that the earlier entries still answer. Each test gets a home directory of its own,
 * which the relative paths in the YAML resolve against, so a test writes its source file there
 * before it loads. Watch events, update callbacks and log lines arrive on their own time, so they
 * are awaited with Eventually.
 */
#include "rules/provider/provider.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "rules/parser.h"
#include "rules/provider/rule_set.h"
#include "common/base/testing/testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::rules::provider {
namespace {

namespace fs = std::filesystem;
using lunvo::common::base::testing::Eventually;
namespace pv = constant::provider;

// Adapts ParseRule to the four-argument ParseFunc: the subRules argument stays at its null
// default, so entries of a classical set are built without any sub-rule lists.
ParseFunc ruleFactory() {
  return [](const std::string& k, const std::string& p, const std::string& t, const std::vector<std::string>& params) {
    return rules::ParseRule(k, p, t, params);
  };
}

// Creates the missing parent folders and replaces the whole content. The stream is closed when the
// function returns, so the data is in the file before a caller starts a load. The file is
// rewritten in place; tests that depend on the watch write a second file and rename it instead.
void writeAll(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Two lower-case hex digits per digest byte, so the 16 bytes of MD5 give 32 characters. The zero
// padding matters: byte 0x0a must become "0a", or the file name built from the hash would be too
// short.
std::string md5Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Only Host is set and the match helper is empty, so the verdict rests on the host name alone.
bool matchesHost(pv::RuleProvider& p, const std::string& host) {
  constant::Metadata m;
  m.Host = host;
  return p.Match(m, {});
}

// Gives each test a new home directory and removes it afterwards, so stored downloads and rule
// files of one test are never found by the next.
class ProviderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/lunvo-rulesets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    constant::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Runs a provider task on the default runtime and hands back its result, so a test body can use
  // the coroutine interface as plain sequential calls.
  template <typename T>
  T run(Task<T> t) {
    return RunSync(DefaultRuntime().executor(), std::move(t));
  }
  // The default name "set" is what the table test and the update announcements compare against;
  // tests that look for log lines or dispatcher entries pass a name of their own.
  Result<pv::RuleProviderPtr> parse(const std::string& yaml, const std::string& name = "set") {
    return ParseRuleProvider(name, YAML::Load(yaml), ruleFactory());
  }
  std::string home_;
};

// One row of the entry table. A non-empty error must equal the message exactly, and vehicle is
// then not looked at.
struct EntryCase {
  std::string_view name;
  std::string yaml;
  std::string error;  // empty: builds
  pv::VehicleType vehicle = pv::VehicleType::File;
};

class ParseEntryTest : public ProviderTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(ParseEntryTest, MatchesTable) {
  const EntryCase& c = GetParam();
  auto p = parse(c.yaml);
  if (!c.error.empty()) {
    // ASSERT ends the test here, since error() on the next line may only be read from a failed
    // result.
    ASSERT_FALSE(p) << "built an entry that should fail";
    EXPECT_EQ(p.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->VehicleType(), c.vehicle);
  EXPECT_EQ((*p)->Type(), pv::ProviderType::Rule);
  EXPECT_EQ((*p)->Name(), "set");
}

// The rows named "..._before_type" carry two mistakes at once and so fix the order of the checks:
// with type ftp and behavior nope, the behavior is reported. The rows that build need neither an
// existing file nor a listening server, because building an entry does not load it.
INSTANTIATE_TEST_SUITE_P(
    RuleProviders, ParseEntryTest,
    ::testing::Values(
        EntryCase{"file", "{type: file, behavior: domain, path: sets/a.txt, format: text}", ""},
        EntryCase{"http", "{type: http, behavior: ipcidr, url: 'http://127.0.0.1:9/x', interval: 60}", "",
                  pv::VehicleType::HTTP},
        EntryCase{"inline", "{type: inline, behavior: classical, payload: ['DOMAIN,a.example']}", "",
                  pv::VehicleType::Inline},
        EntryCase{"bad_behavior", "{type: file, behavior: Domain, path: a}", "unsupported behavior type: Domain"},
        EntryCase{"empty_behavior", "{type: file, behavior: '', path: a}", "unsupported behavior type: "},
        EntryCase{"bad_format", "{type: file, behavior: domain, format: mrs2, path: a}", "unsupported format type: mrs2"},
        EntryCase{"behavior_before_type", "{type: ftp, behavior: nope}", "unsupported behavior type: nope"},
        EntryCase{"format_before_type", "{type: ftp, behavior: domain, format: nope}", "unsupported format type: nope"},
        EntryCase{"bad_type", "{type: ftp, behavior: domain}", "unsupported vehicle type: ftp"},
        EntryCase{"type_is_case_sensitive", "{type: File, behavior: domain}", "unsupported vehicle type: File"},
        // The option decoder's own errors come back unchanged.
        EntryCase{"decoder_missing_keys", "{path: a.txt}", "'' has unset fields: behavior, type"},
        EntryCase{"decoder_bad_interval", "{type: http, behavior: domain, url: 'http://127.0.0.1:9/', interval: soon}",
                  "cannot parse 'interval' as int: parsing \"soon\": invalid syntax"},
        EntryCase{"decoder_bad_payload", "{type: inline, behavior: domain, payload: {a: b}}", "'payload' is not a slice"},
        EntryCase{"weak_typed_interval", "{type: http, behavior: domain, url: 'http://127.0.0.1:9/', interval: '60'}", "",
                  pv::VehicleType::HTTP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderTest, PathsOutsideTheDataDirectoryAreRefused) {
  // One path is absolute and the other climbs out with "..", one for each vehicle that takes a
  // path. The error is compared by identity with Is, so its text may name the path.
  for (const std::string yaml : {"{type: file, behavior: domain, path: /etc/passwd}",
                                 "{type: http, behavior: domain, url: 'http://127.0.0.1:9/x', path: ../../x}"}) {
    auto p = parse(yaml);
    ASSERT_FALSE(p) << yaml;
    EXPECT_TRUE(p.error().Is(constant::ErrNotSafePath())) << p.error().message();
  }
}

// The check at parse time reads the text only; the link is followed when the file is opened.
// A rule-set folder that is a link out of the home: its file is never loaded.
TEST_F(ProviderTest, ALinkedFolderOutsideTheHomeIsRefusedWhenLoaded) {
  char tmpl[] = "/tmp/lunvo-rulesets-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  writeAll(outside + "/list.yaml", "payload:\n  - outside.example\n");
  fs::create_symlink(outside, home_ + "/sets");
  auto p = parse("{type: file, behavior: domain, path: sets/list.yaml}");
  // Building has to succeed here: "sets/list.yaml" is a harmless relative path as text, and the
  // refusal is expected from Initial.
  ASSERT_TRUE(p) << p.error().message();
  auto r = run((*p)->Initial());
  // Removed before the assertions, because a failing ASSERT returns at once and TearDown only
  // deletes the home directory.
  fs::remove_all(outside);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(constant::ErrNotSafePath())) << r.error().message();
  EXPECT_FALSE(matchesHost(**p, "outside.example"));
}

TEST_F(ProviderTest, HttpWithoutPathStoresUnderRulesByUrlHash) {
  const std::string url = "http://127.0.0.1:9/rules.txt";
  auto p = parse("{type: http, behavior: domain, url: '" + url + "'}");
  ASSERT_TRUE(p) << p.error().message();
  auto* set = dynamic_cast<RuleSetProvider*>(p->get());
  ASSERT_NE(set, nullptr);
  // Without a path, the storage name is "rules/" plus the MD5 of the URL text, so the same URL
  // finds its stored copy again after a restart.
  EXPECT_EQ(set->Fetcher()->Vehicle()->Path(), home_ + "/rules/" + md5Hex(url));
  EXPECT_EQ(set->Fetcher()->Vehicle()->Url(), url);
}

TEST_F(ProviderTest, InlineProviderMatchesAndWritesItsJson) {
  // The empty entry shows the difference between store and profile: it is not inserted, so Count
  // is 2, while the JSON below returns all three lines as written. The given format is accepted
  // but reported as "".
  auto p = parse("{type: inline, behavior: domain, payload: ['a.example', '', '+.b.example'], format: urs}");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Count(), 2);
  EXPECT_TRUE(matchesHost(**p, "x.b.example"));
  EXPECT_FALSE(matchesHost(**p, "c.example"));
  ASSERT_TRUE(run((*p)->Initial()));
  auto j = RuleProviderJSON(**p);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order, so this compares the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ((*j)["behavior"], "Domain");
  EXPECT_EQ((*j)["format"], "");
  EXPECT_EQ((*j)["ruleCount"], 2);
  EXPECT_EQ((*j)["type"], "Rule");
  EXPECT_EQ((*j)["vehicleType"], "Inline");
  EXPECT_EQ((*j)["payload"], nlohmann::ordered_json({"a.example", "", "+.b.example"}));

  auto empty = parse("{type: inline, behavior: ipcidr}");
  ASSERT_TRUE(empty);
  auto ej = RuleProviderJSON(**empty);
  ASSERT_TRUE(ej);
  // The key is left out altogether, not written as an empty list, when the inline provider has no
  // lines.
  EXPECT_FALSE(ej->contains("payload"));
  EXPECT_EQ((*ej)["behavior"], "IPCIDR");
  EXPECT_EQ((*ej)["ruleCount"], 0);
}

TEST_F(ProviderTest, FileProviderLoadsAnnouncesAndReloads) {
  const std::string path = home_ + "/sets/list.yaml";
  writeAll(path, "payload:\n  - first.example\n");
  auto p = parse("{type: file, behavior: domain, path: sets/list.yaml, payload: [inline.example]}");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(matchesHost(**p, "inline.example"));  // the payload is in force before the load

  // The callback can run on another thread, so names is guarded by mu. The counter is raised after
  // the name is stored, so whoever reads a count of 2 finds both names in the list.
  std::atomic<int> announced{0};
  std::mutex mu;
  std::vector<std::string> names;
  auto closer = GetTunnel()->RuleUpdateCallback().Register([&](pv::RuleProviderPtr rp) {
    std::lock_guard lk(mu);
    names.push_back(rp->Name());
    ++announced;
  });
  ASSERT_TRUE(run((*p)->Initial()));
  EXPECT_TRUE(matchesHost(**p, "first.example"));
  // A load replaces the store as a whole: the payload entries are not merged with the file's
  // entries.
  EXPECT_FALSE(matchesHost(**p, "inline.example"));
  EXPECT_EQ((*p)->Count(), 1);

  writeAll(path, "payload:\n  - second.example\n  - third.example\n");
  ASSERT_TRUE(run((*p)->Update()));
  EXPECT_TRUE(matchesHost(**p, "third.example"));
  EXPECT_FALSE(matchesHost(**p, "first.example"));
  EXPECT_EQ((*p)->Count(), 2);

  // A load that fails keeps the entries in force.
  writeAll(path, "payload:");
  // The content is "payload:" without a line break. RulesParse reaches an incomplete line while it
  // has no header yet and fails; with a line break the same text would be taken as a header and
  // parse to an empty set.
  auto bad = run((*p)->Update());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "file must have a `payload` field");
  EXPECT_TRUE(matchesHost(**p, "second.example"));

  // MarshalJSON is declared on BaseRuleProvider, hence the cast. The entry gave no format, and
  // "YamlRule" shows the default that was used.
  auto j = dynamic_cast<RuleSetProvider&>(**p).MarshalJSON();
  EXPECT_EQ(j["format"], "YamlRule");
  EXPECT_EQ(j["vehicleType"], "File");
  EXPECT_EQ(j["ruleCount"], 2);
  EXPECT_FALSE(j.contains("payload"));

  // Callbacks may come after Update has returned, so they are awaited. Two are expected, one for
  // each successful load; the failed one announces nothing.
  EXPECT_TRUE(Eventually([&] { return announced.load() >= 2; }));
  (void)closer.Close();
  std::lock_guard lk(mu);
  EXPECT_EQ(names, (std::vector<std::string>{"set", "set"}));
}

// A file source is watched: a change on disk is loaded without anyone asking, and a dropped
// provider stops watching.
TEST_F(ProviderTest, FileSourceIsWatched) {
  lunvo::testing::LogCapture logs;
  const std::string path = home_ + "/watched.txt";
  writeAll(path, "before.example\n");
  auto p = parse("{type: file, behavior: domain, format: text, path: watched.txt}", "watched");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(run((*p)->Initial()));
  ASSERT_TRUE(matchesHost(**p, "before.example"));
  // Written beside the watched file and renamed over it, so the watch sees the complete new
  // content in one step and cannot load a half-written file.
  writeAll(path + ".tmp", "after.example\n");
  fs::rename(path + ".tmp", path);
  EXPECT_TRUE(Eventually([&] { return matchesHost(**p, "after.example"); }));
  EXPECT_TRUE(matchesHost(**p, "after.example"));
  EXPECT_FALSE(matchesHost(**p, "before.example"));
  EXPECT_TRUE(Eventually([&] { return logs.Count("[Provider] watched's content update") > 0; }));
  EXPECT_GE(logs.Count("[Provider] watched's content update"), 1);

  // The test holds the only strong reference, inside p. If the watch or the pull loop owned the
  // provider as well, the weak pointer would not expire on reset and the fetcher would never be
  // closed.
  std::weak_ptr<pv::RuleProvider> weak = *p;
  p->reset();
  EXPECT_TRUE(weak.expired());
  // Taken after the release as the baseline: the count must still be the same once the witness has
  // handled the next change.
  const int updates = logs.Count("[Provider] watched's content update");
  // A second provider watches the same file: once it has seen the next change, a watch the
  // dropped provider still held would have seen it too.
  auto q = parse("{type: file, behavior: domain, format: text, path: watched.txt}", "witness");
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(run((*q)->Initial()));
  writeAll(path + ".tmp", "later.example\n");
  fs::rename(path + ".tmp", path);
  ASSERT_TRUE(Eventually([&] { return matchesHost(**q, "later.example"); }));
  ASSERT_TRUE(matchesHost(**q, "later.example"));
  // The witness's log line comes after any the first watch would have written for this change.
  ASSERT_TRUE(Eventually([&] { return logs.Count("[Provider] witness's content update") > 0; }));
  EXPECT_EQ(logs.Count("[Provider] watched's content update"), updates);
}

TEST_F(ProviderTest, ClassicalBinaryFailsEveryLoadAndKeepsPayload) {
  writeAll(home_ + "/c.mrs", "whatever");
  auto p = parse("{type: file, behavior: classical, format: urs, path: c.mrs, payload: ['DOMAIN,kept.example']}");
  ASSERT_TRUE(p) << p.error().message();
  auto r = run((*p)->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid format");
  // The payload entry is a text line and was put in force when the provider was built, so it
  // answers although the binary form cannot be loaded for this behavior.
  EXPECT_TRUE(matchesHost(**p, "kept.example"));
}

// nginx serving the rule-set file from its root, ETags on.
class HttpProviderTest : public ProviderTest {
protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // The log format writes the request path and the status side by side, which gives lines such
    // as "/set.txt 304" for accessLogWith to search for.
    nginx_.emplace(lunvo::testing::Nginx::StartWith("", "  log_format lunvo '$request_uri $status';\n"));
    if (nginx_->port == 0) GTEST_SKIP() << "nginx unavailable";
    // Conditional requests depend on this process-wide setting; the 304 check below needs it on.
    component::resource::SetETag(true);
  }
  std::string url(const std::string& file) const { return fmt::format("http://127.0.0.1:{}/{}", nginx_->port, file); }
  void serve(const std::string& file, std::string_view body) { writeAll(nginx_->prefix + "/www/" + file, body); }
  // Dates the served file `seconds` after the test's start, so each version gets an ETag of its own.
  void redate(const std::string& file, int seconds) {
    // Counts from the fixed start_, not from the current time, so seconds 1 and 2 differ however
    // fast the test runs.
    fs::last_write_time(nginx_->prefix + "/www/" + file, start_ + std::chrono::seconds(seconds));
  }
  const fs::file_time_type start_ = fs::file_time_type::clock::now();
  // nginx writes a request's log line after its response, so the test waits (bounded) for it.
  std::string accessLogWith(const std::string& needle) const {
    // Declared outside the lambda so the last text read is returned even when the wait runs out;
    // the caller's own search then fails and reports it.
    std::string log;
    (void)Eventually([&] {
      std::ifstream f(nginx_->prefix + "/access.log");
      log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      return log.find(needle) != std::string::npos;
    });
    return log;
  }
  std::optional<lunvo::testing::Nginx> nginx_;
};

TEST_F(HttpProviderTest, LoadsUpdatesAndKeepsTheSetOnFailures) {
  serve("set.txt", "one.example\n");
  // The 64-byte limit leaves room for the 12-byte lists used first and is exceeded by the 123-byte
  // one served later.
  auto p = parse("{type: http, behavior: domain, format: text, size-limit: 64, url: '" + url("set.txt") + "'}");
  ASSERT_TRUE(p) << p.error().message();
  auto r = run((*p)->Initial());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(matchesHost(**p, "one.example"));
  auto* set = dynamic_cast<RuleSetProvider*>(p->get());
  const std::string stored = set->Fetcher()->Vehicle()->Path();
  EXPECT_TRUE(fs::exists(stored));
  const auto firstHash = set->Fetcher()->Hash();

  // Unchanged upstream: a conditional request answered 304; the very same set stays.
  const auto before = std::any_cast<RuleStrategyPtr>((*p)->Strategy());
  ASSERT_TRUE(run((*p)->Update()));
  EXPECT_EQ(set->Fetcher()->Hash(), firstHash);
  // Compares pointers, not content: an unchanged answer must not publish a new store, even one
  // with equal entries.
  EXPECT_EQ(std::any_cast<RuleStrategyPtr>((*p)->Strategy()), before);
  EXPECT_NE(accessLogWith("/set.txt 304").find("/set.txt 304"), std::string::npos);
  EXPECT_TRUE(matchesHost(**p, "one.example"));

  // Changed upstream: the new set replaces the old one. nginx's ETag is made of the file's
  // modification second and size: the file is dated a second later instead of waiting one.
  serve("set.txt", "two.example\n");
  // Both lists are 12 bytes long, so the size part of the ETag is equal and only the new date
  // tells the versions apart. Without it nginx could answer 304 and the old set would stay.
  redate("set.txt", 1);
  ASSERT_TRUE(run((*p)->Update()));
  EXPECT_TRUE(matchesHost(**p, "two.example"));
  EXPECT_FALSE(matchesHost(**p, "one.example"));

  // Over the size limit: the download fails and the set in force stays.
  serve("set.txt", std::string(100, 'x') + ".example\nthree.example\n");
  redate("set.txt", 2);
  EXPECT_FALSE(run((*p)->Update()));
  EXPECT_TRUE(matchesHost(**p, "two.example"));
  // The line "three.example" is valid by itself; its absence shows that no part of an oversized
  // download is put in force.
  EXPECT_FALSE(matchesHost(**p, "three.example"));

  // Gone upstream: the same.
  fs::remove(nginx_->prefix + "/www/set.txt");
  EXPECT_FALSE(run((*p)->Update()));
  EXPECT_TRUE(matchesHost(**p, "two.example"));
}

TEST_F(HttpProviderTest, BinarySetOverHttp) {
  if (!lunvo::testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd tool unavailable";
  const std::string text = home_ + "/ranges.txt";
  writeAll(text, "");
  // The tool compresses a hand-written file: URS, version 1, ipcidr, count 1, no extra, one range.
  std::string raw = std::string("URS\x01\x01", 5) + std::string(7, '\0') + "\x01" + std::string(8, '\0') + "\x01" +
                    std::string(7, '\0') + "\x01";
  std::string range(32, '\0');
  range[10] = range[11] = range[26] = range[27] = '\xff';
  range[12] = 10;
  range[28] = 10;
  range[29] = range[30] = range[31] = '\xff';
  raw += range;
  writeAll(text, raw);
  ASSERT_EQ(std::system(("zstd -q -f '" + text + "' -o '" + nginx_->prefix + "/www/ranges.mrs'").c_str()), 0);
  auto p = parse("{type: http, behavior: ipcidr, format: urs, url: '" + url("ranges.mrs") + "'}");
  ASSERT_TRUE(p) << p.error().message();
  auto r = run((*p)->Initial());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*p)->Count(), 1);
  constant::Metadata m;
  m.DstIP = *IpAddr::Parse("10.20.30.40");
  EXPECT_TRUE((*p)->Match(m, {}));
  // The first address after the range, which would match if the upper bound were read one too
  // high.
  m.DstIP = *IpAddr::Parse("11.0.0.0");
  EXPECT_FALSE((*p)->Match(m, {}));
  // The any holds exactly a RuleStrategyPtr, so the cast must name that type and not the concrete
  // strategy. The local copy also keeps the store alive for the raw pointer taken from it.
  auto strategy = std::any_cast<RuleStrategyPtr>((*p)->Strategy());
  auto* ips = dynamic_cast<IpCidrStrategy*>(strategy.get());
  ASSERT_NE(ips, nullptr);
  EXPECT_EQ(ips->ToIpCidr()->Ranges().size(), 1u);
}

TEST_F(ProviderTest, UnreachableHttpKeepsPayloadEntries) {
  const uint16_t port = lunvo::testing::FreePort(false);
  // The doubled braces are fmt's escape for literal ones; only the single pair is replaced by the
  // port. Nothing listens there, so Initial fails on the connection.
  auto p = parse(fmt::format("{{type: http, behavior: domain, url: 'http://127.0.0.1:{}/x', payload: [kept.example]}}",
                             port));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(run((*p)->Initial()));
  EXPECT_TRUE(matchesHost(**p, "kept.example"));
  EXPECT_EQ((*p)->Count(), 1);
}

// Loads replace the set while RULE-SET rules match on other threads: every match sees one
// whole set (the host in both versions always matches; a host of one version matches only
// together with that version's count), and nothing freed is read (the sanitizer runs see it).
TEST_F(ProviderTest, UpdatesUnderConcurrentRuleSetLookups) {
  const std::string path = home_ + "/live.txt";
  // The lists hold 2 and 3 entries, so the count alone tells which version a store has.
  const std::string a = "always.example\nonly-a.example\n";
  const std::string b = "always.example\nonly-b.example\nextra-b.example\n";
  writeAll(path, a);
  auto p = parse("{type: file, behavior: domain, format: text, path: live.txt}", "live");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(run((*p)->Initial()));
  // The rule below knows its provider only by the name "live", so the provider must be in the
  // dispatcher's map before the readers start.
  tunnel::UpdateRules({}, {}, {{"live", *p}});
  auto rule = NewRuleSet("live", "Proxy", false, false);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, matches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      constant::Metadata m;
      constant::RuleMatchHelper helper;
      while (!stop.load()) {
        m.Host = "always.example";
        if (!rule->Match(m, helper).first) ++wrong;
        // Both questions go to this one store. Asked through the provider, Match and Count could
        // fall on either side of an update and disagree without any fault.
        auto s = std::any_cast<RuleStrategyPtr>((*p)->Strategy());
        constant::Metadata probe;
        probe.Host = "only-b.example";
        const bool isB = s->Match(probe, {});
        // Version b gives true and 3, version a gives false and 2; any other pairing means a mixed
        // store.
        if (isB != (s->Count() == 3)) ++wrong;
        ++matches;
      }
    });
  }
  auto* set = dynamic_cast<RuleSetProvider*>(p->get());
  for (int i = 0; i < 200; ++i) {
    // Starts with b, since a is already loaded, and alternates, so every update brings content
    // that differs from the set in force. The last round, i = 199, is odd and loads a, which the
    // final check relies on.
    const std::string& next = i % 2 ? a : b;
    auto r = run(set->SideUpdate(std::vector<uint8_t>(next.begin(), next.end())));
    ASSERT_TRUE(r) << r.error().message();
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  // Takes the provider out of the process-wide dispatcher, which would otherwise hold it beyond
  // this test; p still owns it for the last check.
  tunnel::UpdateRules({}, {}, {});
  EXPECT_EQ(wrong.load(), 0);
  // Without this, a run in which no reader completed a pass would succeed with zero errors.
  EXPECT_GT(matches.load(), 0);
  EXPECT_TRUE(matchesHost(**p, "only-a.example"));
}

}  // namespace
}  // namespace lunvo::rules::provider
