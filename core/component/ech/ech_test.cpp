/*
 * Checks the client and server inputs for Encrypted Client Hello without running a handshake. The
 * client tests run the same cases against both TLS configuration types, with a stub in place of
 * the list look-up. The server tests build key blocks byte by byte, wrap them in PEM, and load
 * them as text or from a file in a temporary data directory. The last test rewrites such a file
 * and waits for the reload reports.
 */
#include "component/ech/ech.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "component/tls/pem.h"
#include "component/tls/tls_testing.h"
#include "constant/path.h"

namespace lunvo::component::ech {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace tlstest = tls::tlstest;

// Builds the wire format: private key {1, 2} with config {3} becomes 00 02 01 02 00 01 03. The
// casts keep the high and low byte of the size, so a field may have at most 65535 bytes.
std::string keysBlock(std::initializer_list<std::pair<Bytes, Bytes>> entries) {
  std::string raw;
  for (const auto& [priv, config] : entries) {
    for (const Bytes* b : {&priv, &config}) {
      raw.push_back(static_cast<char>(b->size() >> 8));
      raw.push_back(static_cast<char>(b->size()));
      raw.append(b->begin(), b->end());
    }
  }
  return raw;
}
std::string keysPEM(std::initializer_list<std::pair<Bytes, Bytes>> entries) {
  return tls::PemEncode("ECH KEYS", keysBlock(entries));
}

// Blocks until the task is done, so the reference to conf stays valid throughout. The two
// overloads let the typed tests use one name for both entry points.
Result<void> handle(std::shared_ptr<const Config> cfg, tls::Config& conf) {
  return RunSync(DefaultRuntime().executor(), ClientHandle(std::move(cfg), Context::Background(), conf));
}
Result<void> handle(std::shared_ptr<const Config> cfg, tlsclient::Config& conf) {
  return RunSync(DefaultRuntime().executor(), ClientHandleFingerprint(std::move(cfg), Context::Background(), conf));
}

// Both kinds of client configuration follow the same rules.
template <typename T>
class ClientHandleTest : public ::testing::Test {};
using ClientConfigs = ::testing::Types<tls::Config, tlsclient::Config>;
TYPED_TEST_SUITE(ClientHandleTest, ClientConfigs);

// Returns the same list on every call and, when asked is given, stores the server name it was
// called with. asked is a bare pointer and must outlive the handshake preparation.
std::shared_ptr<const Config> fixedList(Bytes list, std::string* asked = nullptr) {
  auto cfg = std::make_shared<Config>();
  cfg->GetEncryptedClientHelloConfigList = [list, asked](const Context&, std::string name) -> Task<Result<Bytes>> {
    if (asked) *asked = name;
    co_return list;
  };
  return cfg;
}

// Each row gives the versions before and after. A set version below 1.3 is raised, as in 1.2 with
// no maximum, which becomes 1.3 with no maximum. Zero means unset and stays zero, and 1.3 is left
// as it is.
TYPED_TEST(ClientHandleTest, VersionRules) {
  struct Row {
    uint16_t min, max, want_min, want_max;
  };
  const std::vector<Row> rows = {
      {tls::VersionTLS12, 0, tls::VersionTLS13, 0},
      {0, tls::VersionTLS12, 0, tls::VersionTLS13},
      {0, 0, 0, 0},
      {tls::VersionTLS10, tls::VersionTLS13, tls::VersionTLS13, tls::VersionTLS13},
      {tls::VersionTLS13, tls::VersionTLS13, tls::VersionTLS13, tls::VersionTLS13},
  };
  for (const auto& r : rows) {
    TypeParam conf;
    conf.ServerName = "hidden.example";
    conf.MinVersion = r.min;
    conf.MaxVersion = r.max;
    std::string asked;
    // The list goes through as plain bytes and is not parsed, so these four values are enough.
    ASSERT_TRUE(handle(fixedList({0, 2, 9, 9}, &asked), conf));
    EXPECT_EQ(asked, "hidden.example");
    EXPECT_EQ(conf.EncryptedClientHelloConfigList, (Bytes{0, 2, 9, 9}));
    EXPECT_EQ(conf.MinVersion, r.want_min) << r.min << "/" << r.max;
    EXPECT_EQ(conf.MaxVersion, r.want_max) << r.min << "/" << r.max;
  }
}

// A null config and a failed look-up must both leave the configuration as it was, which the
// minimum version still at 1.2 shows. The error keeps its cause, so Is() finds the original under
// the added prefix.
TYPED_TEST(ClientHandleTest, AbsentConfigAndFailedLookUp) {
  TypeParam conf;
  conf.MinVersion = tls::VersionTLS12;
  ASSERT_TRUE(handle(nullptr, conf));
  EXPECT_EQ(conf.MinVersion, tls::VersionTLS12);
  EXPECT_TRUE(conf.EncryptedClientHelloConfigList.empty());

  const Error no_record = Error::New("no HTTPS record");
  auto failing = std::make_shared<Config>();
  failing->GetEncryptedClientHelloConfigList = [no_record](const Context&, std::string) -> Task<Result<Bytes>> {
    co_return Fail(no_record);
  };
  auto got = handle(failing, conf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "resolve ECH config error: no HTTPS record");
  EXPECT_TRUE(got.error().Is(no_record));
  EXPECT_EQ(conf.MinVersion, tls::VersionTLS12);
}

TEST(UnmarshalECHKeysTest, Entries) {
  auto parse = [](const std::string& raw) {
    return UnmarshalECHKeys(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  };
  // The second entry has an empty private key: a length of zero is a valid field and does not end
  // the parsing.
  auto two = parse(keysBlock({{{1, 2}, {3}}, {{}, {4, 5, 6}}}));
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].PrivateKey, (Bytes{1, 2}));
  EXPECT_EQ((*two)[0].Config, (Bytes{3}));
  EXPECT_EQ((*two)[1].Config, (Bytes{4, 5, 6}));
  EXPECT_FALSE((*two)[0].SendAsRetry);

  // Seven bytes: 00 02 01 02 for the key and 00 01 03 for the config. Its first 4 bytes are a
  // whole private key with no config after it, which gives the config error below.
  const std::string one = keysBlock({{{1, 2}, {3}}});
  struct Row {
    std::string raw, error;
  };
  // The explicit lengths matter, because a string built from a bare literal would stop at the
  // first zero byte. In the last row a good entry is followed by the key 07 and a single byte, too
  // short to be a length, so one bad entry fails the whole input.
  for (const Row& r : std::vector<Row>{{"", "empty ECH keys"},
                                       {std::string("\x00", 1), "error parsing private key"},
                                       {std::string("\x00\x05\x01", 3), "error parsing private key"},
                                       {one.substr(0, 4), "error parsing config"},
                                       {one + std::string("\x00\x01\x07\x00", 4), "error parsing config"}}) {
    auto got = parse(r.raw);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().message(), r.error);
  }
}

class LoadECHKeyTest : public testing::Test {
protected:
  void SetUp() override {
    // The data directory setting is shared by the whole process, so the old one is kept and put
    // back in TearDown for the tests that follow.
    prev_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
  }
  void TearDown() override { constant::Path().SetHomeDir(prev_home_); }
  // Needs the key callback to be installed, as calling an empty std::function throws. A failed or
  // empty result comes back as an empty config, which no expected value here equals.
  static Bytes firstConfig(const tls::Config& conf) {
    auto keys = conf.GetEncryptedClientHelloKeys(tls::ClientHelloInfo{});
    return keys && *keys && !(*keys)->empty() ? (*keys)->front().Config : Bytes{};
  }
  static std::string combined(const std::string& format_error, const std::string& path_error) {
    return "parse ECH keys failed, maybe format error:" + format_error + ", or path error: " + path_error;
  }
  std::string prev_home_;
  tlstest::TempDir home_;
};

TEST_F(LoadECHKeyTest, PemTextRules) {
  tls::Config conf;
  ASSERT_TRUE(LoadECHKey("", conf));
  EXPECT_FALSE(conf.GetEncryptedClientHelloKeys);

  const std::string good = keysPEM({{{1}, {0xfe, 0x0d}}});
  ASSERT_TRUE(LoadECHKey(good, conf));
  EXPECT_EQ(firstConfig(conf), (Bytes{0xfe, 0x0d}));
  // Text before the block is accepted, while the rows below show that text after it is not.
  ASSERT_TRUE(LoadECHKey("leading text is skipped\n" + good, conf));

  struct Row {
    std::string name, text, format_error;
  };
  // The first three rows fail on the PEM itself, the last two on the bytes inside it. In
  // cut_entry, 00 01 01 is a complete private key and the one byte left cannot hold the config's
  // length.
  const std::vector<Row> rows = {
      {"second_block", good + tls::PemEncode("ECH KEYS", "x"), "invalid ECH keys pem"},
      {"trailing_text", good + "x", "invalid ECH keys pem"},
      {"other_type", tls::PemEncode("PRIVATE KEY", keysBlock({{{1}, {2}}})), "invalid ECH keys pem"},
      {"no_entries", tls::PemEncode("ECH KEYS", ""), "parse ECH keys: empty ECH keys"},
      {"cut_entry", tls::PemEncode("ECH KEYS", std::string("\x00\x01\x01\x00", 4)),
       "parse ECH keys: error parsing config"},
  };
  for (const auto& r : rows) {
    tls::Config fresh;
    auto got = LoadECHKey(r.text, fresh);
    ASSERT_FALSE(got) << r.name;
    // Taken as a file name next, which does not exist under the data directory.
    EXPECT_TRUE(got.error().message().starts_with(combined(r.format_error, "open ")))
        << r.name << ": " << got.error().message();
    // A failed load must not leave a callback behind.
    EXPECT_FALSE(fresh.GetEncryptedClientHelloKeys) << r.name;
  }
}

TEST_F(LoadECHKeyTest, FileOutsideTheDataDirectory) {
  tlstest::TempDir elsewhere;
  const std::string file = elsewhere.Write("ech.pem", keysPEM({{{1}, {2}}}));
  tls::Config conf;
  auto got = LoadECHKey(file, conf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            combined("invalid ECH keys pem", "path is not subpath of home directory or SAFE_PATHS: " + file +
                                                 " \n allowed paths: [" + home_.path() + "]"));
  // The cause survives the combined message, so callers can test for it without reading the text.
  EXPECT_TRUE(got.error().Is(constant::ErrNotSafePath()));
}

TEST_F(LoadECHKeyTest, WatchedFileKeepsLastGoodKeys) {
  home_.Write("ech.pem", keysPEM({{{1}, {0xa1}}}));
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Error> reports;
  LoadOptions opts;
  opts.settle = 20ms;
  // The mutex and condition variable allow for reports that arrive on another thread. The captures
  // are references, so the queue has to outlive the watching.
  opts.on_reload = [&](const Error& e) {
    std::lock_guard lk(mu);
    reports.push_back(e);
    cv.notify_all();
  };
  // Takes the oldest report, or nothing after 5s, so a missed reload fails the test and does not
  // hang it.
  auto next = [&]() -> std::optional<Error> {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return !reports.empty(); })) return std::nullopt;
    Error e = reports.front();
    reports.pop_front();
    return e;
  };
  // Declared after the queue, so it is destroyed first, and its hold on the watched file goes with
  // it.
  tls::Config conf;
  ASSERT_TRUE(LoadECHKey("ech.pem", conf, opts));
  // Holds the list itself and not the callback, so that it can be compared after the file has
  // changed.
  const auto first = conf.GetEncryptedClientHelloKeys({}).value();
  EXPECT_EQ(first->front().Config, (Bytes{0xa1}));

  home_.Write("ech.pem", keysPEM({{{2}, {0xb2}}}));
  auto report = next();
  ASSERT_TRUE(report);
  EXPECT_FALSE(*report) << report->message();
  EXPECT_EQ(firstConfig(conf), (Bytes{0xb2}));
  EXPECT_EQ(first->front().Config, (Bytes{0xa1}));  // a list once given never changes

  // Valid PEM with no entries: the reload reports an error and the keys from the second write stay
  // in use.
  home_.Write("ech.pem", tls::PemEncode("ECH KEYS", ""));
  report = next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message(), "parse ECH keys: empty ECH keys");
  EXPECT_EQ(firstConfig(conf), (Bytes{0xb2}));
}

}  // namespace
}  // namespace lunvo::component::ech
