/*
 * Exercises the start checks and the error text against real files and sockets. The argument tests
 * split in two: plain strings that must be turned down for their form, and a fixture that binds a
 * live socket so that ownership and file type decide. The path tests build a folder with a
 * stand-alone core file and compare spellings of its path with the canonical one. Refusal messages
 * are matched word for word in several tests, so rewording one in the code breaks them.
 */
#include "start_check.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(OsErrorTextTest, SystemMessageAndCode) {
  EXPECT_EQ(OsErrorText(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(OsErrorText(EACCES), "Permission denied (os error 13)");
}

struct ArgCase {
  std::string name;
  std::string arg;
};

class CoreArgRefusedTest : public ::testing::TestWithParam<ArgCase> {};

// A TCP port is no longer taken: any local user could listen on it and drive the core.
TEST_P(CoreArgRefusedTest, AnythingButASocketPathIsRefused) {
  const auto refused = CheckCoreArg(GetParam().arg, ::geteuid());
  ASSERT_FALSE(refused) << GetParam().arg;
  EXPECT_EQ(refused.error(), "arg must be the path of a Unix socket owned by the caller");
}

// None of these values starts with a slash, so each is refused before the file system is
// consulted, and port numbers in and out of range fare alike.
INSTANTIATE_TEST_SUITE_P(Helper, CoreArgRefusedTest,
                         ::testing::Values(ArgCase{"port", "7890"}, ArgCase{"lowest_port", "1"},
                                           ArgCase{"highest_port", "65535"}, ArgCase{"zero", "0"},
                                           ArgCase{"above", "65536"}, ArgCase{"empty", ""},
                                           ArgCase{"negative", "-1"}, ArgCase{"leading_space", " 80"},
                                           ArgCase{"relative_path", "sock"}, ArgCase{"option", "--port=1"},
                                           ArgCase{"address", "127.0.0.1:7890"}),
                         [](const auto& info) { return info.param.name; });

// Binds a Unix socket at `path`; the descriptor stays open until the test ends.
int bindUnixSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most size - 1 bytes are copied, so sun_path keeps its final NUL even
  // when the path is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket file must exist on disk before a test body runs, hence the bind in SetUp; ASSERT_GE
// stops the test there if binding failed.
class CoreArgSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    fd_ = bindUnixSocket(dir_ / "control.sock");
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  TempDir dir_;
  int fd_ = -1;
};

TEST_F(CoreArgSocketTest, SocketOfTheCallerIsAccepted) {
  EXPECT_TRUE(CheckCoreArg((dir_ / "control.sock").string(), ::geteuid()));
}

TEST_F(CoreArgSocketTest, SocketOfAnotherUserIsRefused) {
  // The socket belongs to the effective uid of the test process, so adding one gives a uid that
  // cannot match it.
  const auto refused = CheckCoreArg((dir_ / "control.sock").string(), ::geteuid() + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "arg must be the path of a Unix socket owned by the caller");
}

TEST_F(CoreArgSocketTest, OtherThanASocketIsRefused) {
  WriteFile(dir_ / "file", "x");
  fs::create_symlink(dir_ / "control.sock", dir_ / "link.sock");
  fs::create_directory(dir_ / "sub");
  // missing.sock fails in lstat; the other three exist but are not sockets themselves, link.sock
  // included although its target is one.
  for (const char* name : {"file", "link.sock", "sub", "missing.sock"}) {
    EXPECT_FALSE(CheckCoreArg((dir_ / name).string(), ::geteuid())) << name;
  }
  // A path that walks through ".." still names the caller's socket.
  EXPECT_TRUE(CheckCoreArg((dir_ / "sub/../control.sock").string(), ::geteuid()));
}

class CorePathTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::CopyExecutable("/bin/true", dir_ / "LunvoCore");
    // CheckCorePath resolves only the requested path and takes the expected one as it is, so the
    // folder is canonicalised here: a temporary folder reached through a link would otherwise
    // never match.
    expected_ = fs::canonical(dir_.path()) / "LunvoCore";
  }
  TempDir dir_;
  fs::path expected_;
};

TEST_F(CorePathTest, AcceptsTheCoreBesideTheHelper) {
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(dir_ / "LunvoCore", dir_ / "alias");
  for (const auto& p : {dir_ / "LunvoCore", dir_ / "./LunvoCore", dir_ / "sub/../LunvoCore", dir_ / "alias"}) {
    EXPECT_TRUE(CheckCorePath(p.string(), expected_)) << p;
  }
}

TEST_F(CorePathTest, AcceptsTheCorePathWhileTheFileIsMissing) {
  fs::remove(dir_ / "LunvoCore");
  // The expected path needs weakly_canonical here, because canonical reports an error for a file
  // that does not exist.
  EXPECT_TRUE(CheckCorePath((dir_ / "LunvoCore").string(), fs::weakly_canonical(dir_ / "LunvoCore")));
}

TEST_F(CorePathTest, RefusesAnythingElse) {
  testing::CopyExecutable("/bin/true", dir_ / "Other");
  // The list covers a change of case, a longer name, a sibling made from the same source, a
  // trailing slash, the right name in another folder, a bare name resolved against the working
  // directory, and an empty path.
  for (const std::string& p : {(dir_ / "lunvocore").string(), (dir_ / "LunvoCore2").string(),
                              (dir_ / "Other").string(), (dir_ / "LunvoCore/").string(),
                              std::string("/usr/bin/LunvoCore"), std::string("LunvoCore"), std::string("")}) {
    const auto refused = CheckCorePath(p, expected_);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error(), "path must name " + expected_.string());
  }
}

}  // namespace
}  // namespace lunvo::helper
