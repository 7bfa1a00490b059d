#include "token.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr uid_t kOwner = 65534;  // the installing user

class TokenFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the token file is given to the installing user";
    }
  }
  struct stat status(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  void expectSafe(const std::string& token, uid_t owner = kOwner) const {
    EXPECT_EQ(token.size(), kTokenLength);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(ReadFile(file_), token);
    const auto st = status(file_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
  }
  TempDir dir_;
  fs::path file_ = dir_ / "state" / "token";
};

TEST_F(TokenFileTest, MissingFileAndFolderAreCreated) {
  ::umask(0);  // the modes must not depend on the umask
  const auto token = EnsureTokenFile(file_, kOwner);
  ::umask(022);
  ASSERT_TRUE(token) << token.error();
  expectSafe(*token);
  const auto folder = status(dir_ / "state");
  EXPECT_EQ(folder.st_uid, 0U);
  EXPECT_EQ(folder.st_mode & 07777, 0755U);
  // Each install draws its own.
  const fs::path other = dir_ / "other" / "token";
  EXPECT_NE(EnsureTokenFile(other, kOwner).value(), *token);
}

TEST_F(TokenFileTest, ValidFileIsKept) {
  const auto first = EnsureTokenFile(file_, kOwner);
  ASSERT_TRUE(first);
  EXPECT_EQ(EnsureTokenFile(file_, kOwner).value(), *first);
  // A line end written by hand is tolerated.
  WriteFile(file_, *first + "\n");
  EXPECT_EQ(EnsureTokenFile(file_, kOwner).value(), *first);
}

// A file somebody else could read or write, or one that is not the token, is replaced by a
// fresh token with the right owner and mode.
TEST_F(TokenFileTest, FileOfTheWrongKindIsRewritten) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> table = {
      {"readable_by_all", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }},
      // The form the helper once wrote: root's and readable by the user's primary group,
      // which others may share.
      {"readable_by_group", [](const fs::path& p) {
         ASSERT_EQ(::chown(p.c_str(), 0, 65534), 0);
         ::chmod(p.c_str(), 0640);
       }},
      {"writable_by_group", [](const fs::path& p) { ::chmod(p.c_str(), 0620); }},
      {"owned_by_root", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 0, 0), 0); }},
      {"owned_by_another_user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65533, 0), 0); }},
      {"not_a_token", [](const fs::path& p) { WriteFile(p, "guessable"); }},
      {"empty", [](const fs::path& p) { WriteFile(p, ""); }},
      {"link", [this](const fs::path& p) {
         fs::remove(p);
         WriteFile(dir_ / "elsewhere", std::string(kTokenLength, 'a'));
         fs::create_symlink(dir_ / "elsewhere", p);
       }},
  };
  for (const auto& c : table) {
    const auto before = EnsureTokenFile(file_, kOwner);
    ASSERT_TRUE(before) << c.name;
    c.spoil(file_);
    const auto after = EnsureTokenFile(file_, kOwner);
    ASSERT_TRUE(after) << c.name << ": " << after.error();
    EXPECT_NE(*after, *before) << c.name;
    expectSafe(*after);
  }
  // The link was replaced, not followed.
  EXPECT_EQ(ReadFile(dir_ / "elsewhere"), std::string(kTokenLength, 'a'));
}

// Without an installing user the file is root's alone.
TEST_F(TokenFileTest, WithoutAUserTheFileIsRootsAlone) {
  const auto token = EnsureTokenFile(file_, 0);
  ASSERT_TRUE(token) << token.error();
  expectSafe(*token, 0);
  // The user's file is not root's: a helper installed for nobody again draws a new token.
  const auto mine = EnsureTokenFile(file_, kOwner);
  ASSERT_TRUE(mine);
  EXPECT_NE(*mine, *token);
  expectSafe(*mine);
}

TEST_F(TokenFileTest, FolderOthersCouldWriteIsRefused) {
  fs::create_directory(dir_ / "state");
  ::chmod((dir_ / "state").c_str(), 0777);
  const auto token = EnsureTokenFile(file_, kOwner);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "the token folder " + (dir_ / "state").string() +
                               " must be owned by root and not writable by group or others");
  EXPECT_FALSE(fs::exists(file_));
}

TEST(TokenEqualsTest, OnlyTheSameTextMatches) {
  const std::string token(kTokenLength, 'a');
  EXPECT_TRUE(TokenEquals(token, token));
  EXPECT_FALSE(TokenEquals("", token));
  EXPECT_FALSE(TokenEquals(token.substr(1), token));
  EXPECT_FALSE(TokenEquals(token + "a", token));
  std::string last = token;
  last.back() = 'b';
  EXPECT_FALSE(TokenEquals(last, token));
  std::string first = token;
  first.front() = 'A';
  EXPECT_FALSE(TokenEquals(first, token));
}

}  // namespace
}  // namespace lunvo::helper
