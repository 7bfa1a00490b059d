/*
 * Exercises the preference store against real files in a temporary directory, along with the
 * secret box that seals its passwords and the paths built by AppPath. The store tests share a
 * fixture and reopen or damage the file to see what a later Preferences makes of it. The AppPath
 * tests stand apart and need no store.
 */
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/app_path.h"
#include "platform/secret_box.h"

namespace lunvo::app {
namespace {

class PreferencesTest : public ::testing::Test {
protected:
  // Must stay the first data member: the initialiser of box asks it for a path, and members are
  // initialised in order of declaration.
  QTemporaryDir dir;
  QString file() const { return dir.filePath("prefs.json"); }
  FileSecretBox box{dir.filePath(".key")};
};

TEST_F(PreferencesTest, NothingStoredGivesNone) {
  Preferences p(file(), box);
  EXPECT_TRUE(p.isInit());
  auto c = p.getConfig();
  ASSERT_TRUE(c);
  // The result succeeded but holds no configuration, which is distinct from an error.
  EXPECT_FALSE(*c);
  EXPECT_EQ(p.getString("x"), std::nullopt);
}

TEST_F(PreferencesTest, ValuesSurviveReopenAndFileIsOwnerOnly) {
  {
    // The inner scope ends this store, so the checks below read values loaded from disk by a new
    // one.
    Preferences p(file(), box);
    EXPECT_TRUE(p.setString("auth_token", "t"));
    EXPECT_TRUE(p.setBool("remember", true));
    Config c;
    c.overrideDns = true;
    c.dav = DAV{"https://dav", "u", "pa55", "backup.zip"};
    EXPECT_TRUE(p.saveConfig(c));
  }
  Preferences p(file(), box);
  EXPECT_EQ(p.getString("auth_token"), "t");
  EXPECT_EQ(p.getBool("remember"), true);
  auto c = p.getConfig();
  ASSERT_TRUE(c && *c) << (c ? "none" : c.error());
  EXPECT_TRUE((*c)->overrideDns);
  EXPECT_EQ((*c)->dav->password, "pa55");
  QFile raw(file());
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  // The password came back intact through getConfig(), yet its plain text must not occur in the
  // file's bytes.
  EXPECT_FALSE(raw.readAll().contains("pa55"));
  EXPECT_EQ(QFile::permissions(file()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions{});
}

TEST_F(PreferencesTest, LegacyPatchReadThenCleared) {
  Preferences p(file(), box);
  p.setString("tarvo_config", R"({"mixed-port":7891})");
  auto t = p.getTarvoConfig();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->mixedPort, 7891);
  p.clearTarvoConfig();
  auto gone = p.getTarvoConfig();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(PreferencesTest, UnreadableConfigIsAnErrorAndCanBeMovedAside) {
  Preferences p(file(), box);
  // Valid JSON that the Config conversion rejects; "not json" further down fails earlier, in the
  // parse. Both must surface as errors, not as none.
  p.setString("config", R"({"networkProps":{"routeMode":"direct"}})");
  EXPECT_FALSE(p.getConfig());
  auto kept = p.moveConfigAside("20240101");
  ASSERT_TRUE(kept);
  QFile f(*kept);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The copy must match the stored text byte for byte, though it could not be read as a
  // configuration.
  EXPECT_EQ(f.readAll().toStdString(), R"({"networkProps":{"routeMode":"direct"}})");
  p.setString("config", "not json");
  EXPECT_FALSE(p.getConfig());
}

// A file that does not parse closes the store: writes return false, while getConfig() reports none
// and no error.
TEST_F(PreferencesTest, DamagedStoreIsUnavailable) {
  QFile f(file());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{broken");
  f.close();
  Preferences p(file(), box);
  EXPECT_FALSE(p.isInit());
  EXPECT_FALSE(p.setString("a", "b"));
  EXPECT_FALSE(p.saveConfig(Config{}));
  auto c = p.getConfig();
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST_F(PreferencesTest, SecretBoxRoundTripAndForeignValues) {
  std::string sealed = box.protect("secret");
  EXPECT_NE(sealed, "secret");
  EXPECT_EQ(box.unprotect(sealed), "secret");
  // Text that the box did not seal gives none instead of being passed through, and so does text
  // sealed under another key file.
  EXPECT_EQ(box.unprotect("plain password"), std::nullopt);
  FileSecretBox other(dir.filePath(".other-key"));
  EXPECT_EQ(other.unprotect(sealed), std::nullopt);
  // The key file is reused by a second box over the same file.
  FileSecretBox again(dir.filePath(".key"));
  EXPECT_EQ(again.unprotect(sealed), "secret");
}

TEST(AppPathTest, LayoutAndProfileIds) {
  AppPath p("/data/Lunvo", "/home/u/Downloads", "/opt/lunvo", "/run/user/1");
  EXPECT_EQ(p.getProfilePath("1700000000123").value(), "/data/Lunvo/profiles/1700000000123.yaml");
  EXPECT_EQ(p.getProvidersPath("17").value(), "/data/Lunvo/providers/17");
  EXPECT_EQ(p.corePath(), "/opt/lunvo/LunvoCore");
  EXPECT_EQ(p.helperPath(), "/opt/lunvo/LunvoHelperService");
  EXPECT_EQ(p.lockFilePath(), "/data/Lunvo/Movetta.lock");
  // Ids made of digits pass. Letters, an empty id, separators, dots and a sign are refused, so an
  // id cannot lead to a path outside its directory.
  for (const char* bad : {"abc", "", "../1", "1/2", "1.yaml", "-1"}) {
    EXPECT_FALSE(p.getProfilePath(bad)) << bad;
    EXPECT_FALSE(p.getProvidersPath(bad)) << bad;
  }
}

TEST(AppPathTest, PortableWithoutUninstaller) {
  QTemporaryDir dir;
  // All four directories are the same fresh, empty one, so no uninstaller can be found there.
  AppPath p(dir.path(), dir.path(), dir.path(), dir.path());
  EXPECT_TRUE(p.isPortable());
}

}  // namespace
}  // namespace lunvo::app
