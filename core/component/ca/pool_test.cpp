/*
 * Checks which root certificates the engine trusts and how client CA files are loaded, using
 * self-signed certificates issued during the run. The pool tests share three roots made once for
 * the suite, and options() stands a one-certificate list in for the system store, so their results
 * do not depend on the machine. Comparing DER lists checks both the content and the order of a
 * pool. The loader tests point the process-wide home directory at a temporary folder and put the
 * old one back afterwards.
 */
#include "component/ca/pool.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "component/tls/tls_testing.h"

namespace lunvo::component::ca {
namespace {

namespace tlstest = tls::tlstest;

class EnginePoolTest : public testing::Test {
protected:
  // Runs before the suite's first test. options() dereferences system_ and bundled_, so it cannot
  // be used outside a test of this suite.
  static void SetUpTestSuite() {
    system_ = new tlstest::Issued(tlstest::IssueSelfSigned("System Root", true));
    bundled_ = new tlstest::Issued(tlstest::IssueSelfSigned("Bundled Root", true));
    custom_ = new tlstest::Issued(tlstest::IssueSelfSigned("Custom Root", true));
  }
  static void TearDownTestSuite() {
    delete system_;
    delete bundled_;
    delete custom_;
  }
  static PoolOptions options(bool disable_system, bool disable_embedded, bool with_bundle) {
    PoolOptions o;
    o.disable_system = disable_system;
    o.disable_embedded = disable_embedded;
    o.bundle = with_bundle ? bundled_->cert_pem : "";
    // The lambda captures nothing: system_ is static and is read when the roots are asked for, so
    // it must still be alive then. System roots are handed over as DER, while the bundle above is
    // PEM text.
    o.system_roots = [] { return std::vector<std::string>{system_->der}; };
    return o;
  }
  static tlstest::Issued* system_;
  static tlstest::Issued* bundled_;
  static tlstest::Issued* custom_;
};
tlstest::Issued* EnginePoolTest::system_ = nullptr;
tlstest::Issued* EnginePoolTest::bundled_ = nullptr;
tlstest::Issued* EnginePoolTest::custom_ = nullptr;

TEST_F(EnginePoolTest, SwitchesDecideTheSources) {
  struct Row {
    bool disable_system, disable_embedded, bundle;
    std::vector<std::string> want;
  };
  // Where both sources are in use the system roots come first. The first row has nothing disabled
  // and still expects only the system root, because there is no bundle; the fourth has a bundle
  // that disable_embedded keeps out.
  const std::vector<Row> rows = {
      {false, false, false, {system_->der}},
      {false, false, true, {system_->der, bundled_->der}},
      {true, false, true, {bundled_->der}},
      {false, true, true, {system_->der}},
      {true, true, true, {}},
  };
  for (const auto& r : rows) {
    EnginePool pool(options(r.disable_system, r.disable_embedded, r.bundle));
    EXPECT_EQ(pool.GetCertPool()->DER(), r.want) << r.disable_system << r.disable_embedded << r.bundle;
  }
}

TEST_F(EnginePoolTest, SwitchesFromEnvironment) {
  // Builds a fake environment lookup. The returned lambda keeps its own copy of the map, since the
  // parameter is gone once env returns, and an absent name gives nullopt rather than an empty
  // string.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // Both "true" and "1" turn a switch on.
  auto o = PoolOptionsFromEnvironment(env({{"DISABLE_SYSTEM_CA", "true"}, {"DISABLE_EMBED_CA", "1"}}));
  EXPECT_TRUE(o.disable_system);
  EXPECT_TRUE(o.disable_embedded);
  // "yes" is not taken as true, so it leaves the switch off just as an explicit "False" does.
  o = PoolOptionsFromEnvironment(env({{"DISABLE_SYSTEM_CA", "yes"}, {"DISABLE_EMBED_CA", "False"}}));
  EXPECT_FALSE(o.disable_system);
  EXPECT_FALSE(o.disable_embedded);
  EXPECT_TRUE(o.bundle.empty());

  // DISABLE_SYSTEM_CA=true with the empty built-in bundle: only the custom CAs remain.
  o = PoolOptionsFromEnvironment(env({{"DISABLE_SYSTEM_CA", "true"}}));
  EnginePool pool(o);
  EXPECT_TRUE(pool.GetCertPool()->Empty());
  ASSERT_TRUE(pool.AddCertificate(custom_->cert_pem));
  EXPECT_EQ(pool.GetCertPool()->DER(), std::vector<std::string>{custom_->der});
}

TEST_F(EnginePoolTest, AddCertificateForms) {
  EnginePool pool(options(false, false, false));
  auto empty = pool.AddCertificate("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "certificate is empty");
  auto junk = pool.AddCertificate("not a certificate");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "add certificate failed");
  // Well-formed PEM that holds only a private key fails with the same message as plain junk.
  auto key_only = pool.AddCertificate(custom_->key_pem);
  ASSERT_FALSE(key_only);
  EXPECT_EQ(key_only.error().message(), "add certificate failed");
  // The three refused inputs above must have left the pool with the system root alone.
  EXPECT_EQ(pool.GetCertPool()->DER(), std::vector<std::string>{system_->der});

  ASSERT_TRUE(pool.AddCertificate(custom_->der));  // one DER certificate
  // The key block stands before the certificate, so this passes only if the parser reads on past a
  // block it does not want.
  ASSERT_TRUE(pool.AddCertificate(custom_->key_pem + bundled_->cert_pem));  // other blocks skipped
  // Added certificates follow the system root in the order they were added. The extra parentheses
  // stop the commas between the braces from splitting the macro's arguments.
  EXPECT_EQ(pool.GetCertPool()->DER(), (std::vector<std::string>{system_->der, custom_->der, bundled_->der}));
}

// A pool from GetCertPool is a snapshot: adding or resetting certificates shows up in the next
// pool handed out, not in one a caller already holds.
TEST_F(EnginePoolTest, HandedOutPoolsNeverChange) {
  EnginePool pool(options(false, false, false));
  auto before = pool.GetCertPool();
  ASSERT_TRUE(pool.AddCertificate(custom_->cert_pem));
  auto with_custom = pool.GetCertPool();
  // Taken before the add, so it still counts just the system root.
  EXPECT_EQ(before->Size(), 1u);
  EXPECT_TRUE(with_custom->Contains(custom_->der));
  pool.ResetCertificate();
  auto after = pool.GetCertPool();
  // This compares pointers: after the reset a different pool object is handed out, while
  // with_custom keeps its certificate.
  EXPECT_NE(after, with_custom);
  EXPECT_FALSE(after->Contains(custom_->der));
  EXPECT_TRUE(with_custom->Contains(custom_->der));
}

TEST_F(EnginePoolTest, ZeroTrustIsTheBundleAlone) {
  EnginePool without(options(false, false, false));
  // Without a bundle the result is null, not an empty pool, so callers have to tell the two apart.
  EXPECT_EQ(without.ZeroTrustPool(), nullptr);
  EnginePool with(options(false, true, true));  // the switch only concerns the engine pool
  auto zt = with.ZeroTrustPool();
  ASSERT_NE(zt, nullptr);
  ASSERT_TRUE(with.AddCertificate(custom_->cert_pem));
  // The pointer is the same after the add, so a custom certificate neither enters this pool nor
  // causes it to be rebuilt.
  EXPECT_EQ(with.ZeroTrustPool(), zt);
  EXPECT_EQ(zt->DER(), std::vector<std::string>{bundled_->der});
}

TEST(SystemRootsTest, ReadsTheOperatingSystemStore) {
  // Every machine this runs on has Debian's ca-certificates installed.
  const auto roots = SystemRoots();
  EXPECT_GT(roots.size(), 10u);
  // The free GetCertPool is meant here, not the EnginePool member. Only a lower bound is asserted,
  // as the pool may hold more than the system roots.
  EXPECT_EQ(GetCertPool()->Size() >= roots.size(), true);
}

// Each test gets fresh folders and a fresh CA. The home directory is global state, so a test that
// left it changed would affect those that run after it.
class LoadCertificatesTest : public testing::Test {
protected:
  void SetUp() override {
    prev_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
  }
  // TearDown runs before the members are destroyed, so the global path stops naming home_ while
  // that object still exists.
  void TearDown() override { constant::Path().SetHomeDir(prev_home_); }
  std::string prev_home_;
  tlstest::TempDir home_;
  tlstest::TempDir elsewhere_;
  tlstest::Issued ca_ = tlstest::IssueSelfSigned("Client CA", true);
};

TEST_F(LoadCertificatesTest, TextOrFileInsideHome) {
  auto from_text = LoadCertificates(ca_.cert_pem);
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ((*from_text)->DER(), std::vector<std::string>{ca_.der});
  home_.Write("ca.pem", ca_.cert_pem);
  // The argument may be PEM text or a path, and a relative path is resolved against the home
  // directory, not the working directory.
  auto relative = LoadCertificates("ca.pem");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ((*relative)->DER(), std::vector<std::string>{ca_.der});
  auto absolute = LoadCertificates(home_.path() + "/ca.pem");
  ASSERT_TRUE(absolute) << absolute.error().message();
}

TEST_F(LoadCertificatesTest, ALinkLeavingTheDataFolderIsRefused) {
  const std::string outside = elsewhere_.Write("ca.pem", ca_.cert_pem);
  // The link's own name lies inside home and only its target is outside, so a check of the name
  // alone would let it through.
  std::filesystem::create_symlink(outside, home_.path() + "/linked.pem");
  // The counterpart: a link whose target stays inside home must load, which shows that links are
  // not refused as such.
  std::filesystem::create_symlink(home_.Write("ca.pem", ca_.cert_pem), home_.path() + "/inside.pem");
  auto refused = LoadCertificates("linked.pem");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(constant::ErrNotSafePath())) << refused.error().message();
  auto inside = LoadCertificates("inside.pem");
  ASSERT_TRUE(inside) << inside.error().message();
}

TEST_F(LoadCertificatesTest, Failures) {
  const std::string outside = elsewhere_.Write("ca.pem", ca_.cert_pem);
  // The file exists and holds a good certificate, so its location is the only reason to fail.
  auto refused = LoadCertificates(outside);
  ASSERT_FALSE(refused);
  // The text reports both readings of the argument, first as certificate text and then as a path.
  EXPECT_EQ(refused.error().message(),
            "parse certificate failed, maybe format error:invalid certificate: " + outside +
                ", or path error: path is not subpath of home directory or SAFE_PATHS: " + outside +
                " \n allowed paths: [" + home_.path() + "]");
  EXPECT_TRUE(refused.error().Is(constant::ErrNotSafePath()));

  auto missing = LoadCertificates("none.pem");
  ASSERT_FALSE(missing);
  // The name was given as relative, but the message shows the full path that was tried under home.
  EXPECT_EQ(missing.error().message(),
            "parse certificate failed, maybe format error:invalid certificate: none.pem, or path error: open " +
                home_.path() + "/none.pem: No such file or directory");

  // A readable file without any certificate fails instead of trusting no one in silence.
  home_.Write("key.pem", ca_.key_pem);
  auto no_cert = LoadCertificates("key.pem");
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().message(),
            "parse certificate failed, maybe format error:invalid certificate: key.pem, or path error: no "
            "certificate found in " +
                home_.path() + "/key.pem");
}

}  // namespace
}  // namespace lunvo::component::ca
