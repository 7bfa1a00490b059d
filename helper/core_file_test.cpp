/*
 * Runs OpenCheckedCore on real files, changing mode, owner or type and comparing the result with
 * the exact problem expected. The fixture builds a core that passes, in a "bin" folder of a
 * temporary directory, and each test starts from that state. The cases that expect success also
 * need the folders above the temporary directory to be owned by root and closed to other writers.
 */
#include "core_file.h"

#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class CoreFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the core file and its folders must be owned by root";
    }
    // The mode of a new folder depends on the umask, so it is set explicitly: with umask 0002 it
    // would be 0775 and refused.
    fs::create_directory(dir_ / "bin");
    ::chmod((dir_ / "bin").c_str(), 0755);
    testing::CopyExecutable("/bin/true", core_);
  }
  std::string unsafeFile() const {
    return "refusing to start " + core_.string() + ": the file must be owned by root and not writable by group or others";
  }
  std::string unsafeFolder(const fs::path& folder) const {
    return "refusing to start " + core_.string() + ": the folder " + folder.string() +
           " must be owned by root and not writable by group or others";
  }
  // Declared before core_, whose initialiser uses it.
  TempDir dir_;
  fs::path core_ = dir_ / "bin" / "LunvoCore";
};

TEST_F(CoreFileTest, RootOwnedAndWritableOnlyByRootIsOpened) {
  // 0644 passes although nobody may execute it: only the write bits and the owner are judged here,
  // and a missing execute bit shows up at the start.
  for (const mode_t mode : {0755, 0700, 0555, 0644}) {
    ::chmod(core_.c_str(), mode);
    const auto file = OpenCheckedCore(core_);
    ASSERT_TRUE(file) << std::oct << mode << " " << file.error().reason;
    struct stat opened {};
    struct stat named {};
    ASSERT_EQ(::fstat(file->fd(), &opened), 0);
    ASSERT_EQ(::stat(core_.c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(CoreFileTest, FileOthersCouldReplaceIsUnsafe) {
  // Masked with 0022 these leave 0020, 0002, 0022 and 0020, so group and other write access are
  // each refused alone and together.
  for (const mode_t mode : {0775, 0757, 0777, 0620}) {
    ::chmod(core_.c_str(), mode);
    const auto file = OpenCheckedCore(core_);
    ASSERT_FALSE(file) << std::oct << mode;
    EXPECT_TRUE(file.error().unsafe);
    EXPECT_EQ(file.error().reason, unsafeFile());
  }
  ::chmod(core_.c_str(), 0755);
  // The mode is back to 0755, so the owner is the only thing left to refuse.
  ASSERT_EQ(::chown(core_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(OpenCheckedCore(core_).error().reason, unsafeFile());
}

TEST_F(CoreFileTest, DirectoryOrLinkIsUnsafeAndMissingFileASystemError) {
  fs::remove(core_);
  // The folders pass, so it is the lstat of the file that fails, with ENOENT.
  auto file = OpenCheckedCore(core_);
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().unsafe);
  EXPECT_EQ(file.error().err, ENOENT);
  fs::create_directory(core_);
  EXPECT_EQ(OpenCheckedCore(core_).error().reason, unsafeFile());
  fs::remove(core_);
  // A link, even to a safe file, is not what was checked at start.
  testing::CopyExecutable("/bin/true", dir_ / "bin" / "Real");
  // lstat reports the link and not its target, so the regular-file test fails although "Real"
  // would pass.
  fs::create_symlink(dir_ / "bin" / "Real", core_);
  EXPECT_EQ(OpenCheckedCore(core_).error().reason, unsafeFile());
}

// Whoever may write a folder on the way may rename a file of his own into the core's place.
TEST_F(CoreFileTest, FolderOthersCouldWriteIsUnsafe) {
  struct Case {
    fs::path folder;
    mode_t mode;
    uid_t owner;
  };
  const fs::path bin = dir_ / "bin";
  // The last two cases change the parent of "bin". The walk reaches it only after "bin" has
  // passed, so the reason must name the parent. In 01777 the sticky bit does not matter, since
  // 01777 & 0022 is still 0022.
  for (const Case& c : {Case{bin, 0775, 0}, Case{bin, 0757, 0}, Case{bin, 01777, 0}, Case{bin, 0755, 65534},
                        Case{dir_.path(), 0777, 0}, Case{dir_.path(), 0755, 65534}}) {
    ::chmod(c.folder.c_str(), c.mode);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, 0), 0);
    const auto file = OpenCheckedCore(core_);
    ASSERT_FALSE(file) << c.folder << " " << std::oct << c.mode << " " << std::dec << c.owner;
    EXPECT_TRUE(file.error().unsafe);
    EXPECT_EQ(file.error().reason, unsafeFolder(c.folder));
    ::chmod(c.folder.c_str(), 0755);
    // Undone before the next case, which would otherwise be refused for this folder's fault.
    ASSERT_EQ(::chown(c.folder.c_str(), 0, 0), 0);
  }
  // With the folders restored the same core opens, so the refusals above came from the changes
  // made.
  EXPECT_TRUE(OpenCheckedCore(core_));
  // A folder under /tmp is refused for /tmp itself.
  std::string tmpl = "/tmp/lunvo-helper-core-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl then holds the real folder name.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ::chmod(tmpl.c_str(), 0755);
  const fs::path in_tmp = fs::path(tmpl) / "LunvoCore";
  testing::CopyExecutable("/bin/true", in_tmp);
  const auto file = OpenCheckedCore(in_tmp);
  // Removed before the assertions, because a failing ASSERT returns from the test and would leave
  // the folder behind.
  fs::remove_all(tmpl);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().reason.find("the folder /tmp must be"), std::string::npos) << file.error().reason;
}

TEST_F(CoreFileTest, LinkedFolderOnThePathIsUnsafe) {
  fs::create_symlink(dir_ / "bin", dir_ / "alias");
  const fs::path via = dir_ / "alias" / "LunvoCore";
  // The link leads to a folder that passes, but lstat sees the link itself, which is no directory.
  const auto file = OpenCheckedCore(via);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().reason, "refusing to start " + via.string() + ": the folder " + (dir_ / "alias").string() +
                                     " must be owned by root and not writable by group or others");
}

}  // namespace
}  // namespace lunvo::helper
