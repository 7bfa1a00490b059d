#include "constant/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lunvo::constant {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A home, a SAFE_PATHS root and a folder outside both, with links from the home into each.
// Each case runs with openat2 and with the resolve-and-check path a kernel without it takes.
class SafeFileTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    SimulateNoOpenat2ForTest(GetParam());
    std::string tmpl = (fs::temp_directory_path() / "lunvo-safe-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    home_ = base_ + "/home";
    safe_ = base_ + "/safe";
    out_ = base_ + "/outside";
    for (const auto& d : {home_, safe_, out_, home_ + "/sub"}) fs::create_directories(d);
    std::ofstream(home_ + "/in.txt") << "inside";
    std::ofstream(safe_ + "/s.txt") << "other root";
    std::ofstream(out_ + "/id_key") << "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n";
    fs::create_symlink(out_ + "/id_key", home_ + "/key.pem");      // a file link leaving the home
    fs::create_symlink(out_, home_ + "/providers");                // a folder link leaving the home
    fs::create_symlink("../in.txt", home_ + "/sub/rel.txt");       // relative, stays inside
    fs::create_symlink(home_ + "/in.txt", home_ + "/abs.txt");     // absolute, stays inside
    fs::create_symlink(home_ + "/sub", home_ + "/sublink");        // a folder link inside
    fs::create_symlink(safe_ + "/s.txt", home_ + "/to-safe.txt");  // into another allowed root
    paths_ = std::make_unique<path>(home_, false, std::vector<std::string>{safe_});
  }
  void TearDown() override {
    SimulateNoOpenat2ForTest(false);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string base_, home_, safe_, out_;
  std::unique_ptr<path> paths_;
};

TEST_P(SafeFileTest, ReadsFollowLinksThatStayInsideTheRoots) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"in.txt", "inside"},           {"sub/rel.txt", "inside"},       {"abs.txt", "inside"},
      {"sublink/rel.txt", "inside"},  {"to-safe.txt", "other root"},   {"sub/../in.txt", "inside"},
  };
  for (const auto& c : cases) {
    auto got = ReadSafeFile(*paths_, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  auto absolute = ReadSafeFile(*paths_, safe_ + "/s.txt");
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(*absolute, "other root");
}

TEST_P(SafeFileTest, ReadsThroughALinkLeavingTheRootsAreRefused) {
  for (const std::string& p : {std::string("key.pem"), std::string("providers/id_key"), home_ + "/key.pem"}) {
    auto got = ReadSafeFile(*paths_, p);
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(got.error().Is(ErrNotSafePath())) << got.error().message();
    EXPECT_EQ(got.error().message(),
              "path is not subpath of home directory or SAFE_PATHS: " + CleanPath(paths_->Resolve(p)) +
                  " \n allowed paths: [" + home_ + " " + safe_ + "]");
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
    EXPECT_FALSE(OpenSafeRead(*paths_, p)) << p;
  }
  // Text outside stays refused as before.
  auto outside = ReadSafeFile(*paths_, out_ + "/id_key");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(ErrNotSafePath()));
}

TEST_P(SafeFileTest, MissingFilesKeepTheirOwnError) {
  auto got = ReadSafeFile(*paths_, "none.yaml");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().HasCode(std::errc::no_such_file_or_directory)) << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrNotSafePath()));
}

TEST_P(SafeFileTest, WritesThroughAFolderLinkLeavingTheHomeAreRefused) {
  for (const char* p : {"providers/list.yaml", "providers/new/deeper/list.yaml"}) {
    auto w = WriteSafeFile(*paths_, p, bytes("proxies: []"));
    ASSERT_FALSE(w) << p;
    EXPECT_TRUE(w.error().Is(ErrNotSafePath())) << w.error().message();
  }
  EXPECT_FALSE(fs::exists(out_ + "/list.yaml"));
  EXPECT_FALSE(fs::exists(out_ + "/new"));
  // Nothing but the files the fixture made: no temporary file was left outside either.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

TEST_P(SafeFileTest, WritesMakeFoldersAndReplaceTheFileWhole) {
  ASSERT_TRUE(WriteSafeFile(*paths_, "rules/a/b.yaml", bytes(std::string(1000, 'x'))));
  ASSERT_TRUE(WriteSafeFile(*paths_, "rules/a/b.yaml", bytes("y")));
  EXPECT_EQ(slurp(home_ + "/rules/a/b.yaml"), "y");
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/rules/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_ + "/rules/a/b.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Through a folder link that stays inside.
  ASSERT_TRUE(WriteSafeFile(*paths_, "sublink/w.yaml", bytes("w")));
  EXPECT_EQ(slurp(home_ + "/sub/w.yaml"), "w");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ + "/rules/a"), fs::directory_iterator()), 1);
}

TEST_P(SafeFileTest, AWriteReplacesALastLinkInsteadOfWritingThroughIt) {
  ASSERT_TRUE(WriteSafeFile(*paths_, "key.pem", bytes("replaced")));
  EXPECT_FALSE(fs::is_symlink(home_ + "/key.pem"));
  EXPECT_EQ(slurp(home_ + "/key.pem"), "replaced");
  EXPECT_EQ(slurp(out_ + "/id_key"), "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
}

TEST_P(SafeFileTest, AMissingHomeIsMadeForAWrite) {
  path fresh(base_ + "/new-home", false, {});
  ASSERT_TRUE(WriteSafeFile(fresh, "proxies/p.yaml", bytes("p")));
  EXPECT_EQ(slurp(base_ + "/new-home/proxies/p.yaml"), "p");
}

TEST_P(SafeFileTest, SkipSafePathCheckOpensAnything) {
  path open(home_, true, {});
  auto got = ReadSafeFile(open, "key.pem");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("secret"), std::string::npos);
  ASSERT_TRUE(WriteSafeFile(open, "providers/list.yaml", bytes("l")));
  EXPECT_EQ(slurp(out_ + "/list.yaml"), "l");
  EXPECT_TRUE(ReadSafeFile(open, out_ + "/id_key"));
}

// A folder that is no configured root (here the home itself, with its links): opens beneath it
// follow the links that stay inside and refuse, with EXDEV, the ones that lead out.
TEST_P(SafeFileTest, OpensBeneathAFolderStayInIt) {
  for (const char* rel : {"in.txt", "sub/rel.txt", "abs.txt", "sublink/rel.txt", "sub/../in.txt"}) {
    auto fd = OpenBeneath(home_, rel, O_RDONLY);
    ASSERT_TRUE(fd) << rel << ": " << fd.error().message();
    char buf[16] = {};
    EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6) << rel;
    EXPECT_STREQ(buf, "inside") << rel;
  }
  for (const char* rel : {"key.pem", "providers/id_key", "to-safe.txt", "../outside/id_key", "/etc/hostname"}) {
    auto fd = OpenBeneath(home_, rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    EXPECT_TRUE(fd.error().HasCode(std::errc::cross_device_link)) << rel << ": " << fd.error().message();
  }
  auto missing = OpenBeneath(home_, "none.txt", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasCode(std::errc::no_such_file_or_directory)) << missing.error().message();

  auto made = MakeDirBeneath(home_, "sublink/a/b", 0700);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(home_ + "/sub/a/b"));
  auto out = MakeDirBeneath(home_, "providers/x/y", 0700);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().HasCode(std::errc::cross_device_link)) << out.error().message();
  EXPECT_FALSE(fs::exists(out_ + "/x"));
}

INSTANTIATE_TEST_SUITE_P(Kernels, SafeFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ResolveAndCheck" : "Openat2"; });

}  // namespace
}  // namespace lunvo::constant
