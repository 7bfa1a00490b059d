#include "component/resolver/hosts/hosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/base/clock.h"

namespace lunvo::component::resolver::hosts {
namespace {

using Addrs = std::vector<std::string>;

class HostsFile : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lunvo-hostsfileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/hosts";
    prev_ = Path();
    SetPath(path_);
  }
  void TearDown() override {
    SetPath(prev_);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& content) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::string dir_, path_, prev_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ScopedClock scoped_{clock_};
};

TEST_F(HostsFile, ParsingTable) {
  write(
      "# a comment line\n"
      "127.0.0.1\tlocalhost\n"
      "10.0.0.1 Host.Example other.example # trailing comment\n"
      "10.0.0.3\t\tTabbed.Example\r\n"
      "::ffff:10.0.0.4 mapped.example\n"
      "fe80::1%lo zoned.example\n"
      "not-an-ip bad.example\n"
      "10.0.0.5\n"
      "10.0.0.6 host.example\n"
      "10.0.0.7 last.example");  // no final line feed
  struct Row {
    std::string name;
    Addrs want;
  };
  const std::vector<Row> rows = {
      {"localhost", {"127.0.0.1"}},
      {"LOCALHOST", {"127.0.0.1"}},
      {"host.example", {"10.0.0.1", "10.0.0.6"}},
      {"HOST.EXAMPLE", {"10.0.0.1", "10.0.0.6"}},
      {"host.example.", {"10.0.0.1", "10.0.0.6"}},
      {"other.example", {"10.0.0.1"}},
      {"trailing", {}},
      {"comment", {}},
      {"tabbed.example", {"10.0.0.3"}},
      {"mapped.example", {"::ffff:10.0.0.4"}},
      {"zoned.example", {"fe80::1%lo"}},
      {"bad.example", {}},
      {"last.example", {"10.0.0.7"}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(LookupStaticHost(r.name), r.want) << r.name;
}

TEST_F(HostsFile, MissingFileGivesNothing) {
  SetPath(dir_ + "/absent");
  EXPECT_EQ(LookupStaticHost("localhost"), Addrs{});
}

TEST_F(HostsFile, OverlongLineEndsReading) {
  write("10.0.0.1 before.example\n10.0.0.2 " + std::string(70 * 1024, 'a') +
        "\n10.0.0.3 after.example\n");
  EXPECT_EQ(LookupStaticHost("before.example"), Addrs{"10.0.0.1"});
  EXPECT_EQ(LookupStaticHost("after.example"), Addrs{});
}

// A non-empty table is trusted for 5 s; then a changed size or modification time rereads it.
TEST_F(HostsFile, CacheRevalidation) {
  write("10.0.0.1 a.example\n");
  EXPECT_EQ(LookupStaticHost("a.example"), Addrs{"10.0.0.1"});
  write("10.0.0.2 a.example\n10.0.0.9 b.example\n");
  clock_->Advance(std::chrono::seconds(4));
  EXPECT_EQ(LookupStaticHost("b.example"), Addrs{}) << "still within the 5 s";
  clock_->Advance(std::chrono::seconds(2));
  EXPECT_EQ(LookupStaticHost("a.example"), Addrs{"10.0.0.2"});
  EXPECT_EQ(LookupStaticHost("b.example"), Addrs{"10.0.0.9"});
}

}  // namespace
}  // namespace lunvo::component::resolver::hosts
