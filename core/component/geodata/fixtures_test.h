#pragma once
// Test fixtures: a private data directory and list files written by the protobuf library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "constant/path.h"

namespace lunvo::component::geodata::testing {

// A fresh data directory that the engine's path record points at while the object lives.
class TempHome {
public:
  TempHome() {
    char tmpl[] = "/tmp/lunvo-geodata-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    prev_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_);
  }
  ~TempHome() {
    constant::Path().SetHomeDir(prev_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  std::string File(std::string_view name) const { return dir_ + "/" + std::string(name); }

  void WriteRaw(std::string_view name, std::string_view bytes) const {
    std::ofstream(File(name), std::ios::binary) << bytes;
  }
  // Writes a list file from the JSON description of testdata/make_list.py ("ip" or "site").
  void WriteList(std::string_view kind, std::string_view name, std::string_view json) const {
    const std::string src = File(std::string(name) + ".json");
    std::ofstream(src) << json;
    // Tests run in their package's source folder; the script lives in this package's.
    const std::string script = std::filesystem::exists("testdata/make_list.py")
                                   ? "testdata/make_list.py"
                                   : "../geodata/testdata/make_list.py";
    const std::string cmd = "/usr/bin/python3 " + script + " " + std::string(kind) + " " +
                            src + " " + File(name);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string Read(std::string_view name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

private:
  std::string dir_;
  std::string prev_;
};

inline constexpr std::string_view kIpList = R"([
  {"code": "us", "cidr": [["8.8.8.0", 24]]},
  {"code": "private", "cidr": [["10.0.0.0", 8], ["fd00::", 8]], "reverse": true},
  {"code": "CN", "cidr": [["1.2.3.0", 24], ["2001:db8::", 32]]}
])";

inline constexpr std::string_view kSiteList = R"([
  {"code": "google", "domain": [["Domain", "google.com"], ["Full", "www.google.cn"]]},
  {"code": "cn", "domain": [["Domain", "baidu.com", ["ads"]], ["Full", "qq.com"],
                            ["Plain", "taobao"], ["Regex", "^tmall\\.[a-z]+$", ["Ads", "x"]]]}
])";

}  // namespace lunvo::component::geodata::testing
