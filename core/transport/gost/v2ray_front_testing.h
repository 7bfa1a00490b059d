#pragma once
// Test-only: a v2ray WebSocket front on loopback that strips the WebSocket (and optional TLS)
// and forwards the raw stream to a TCP port, which is what a gost plug-in server does without
// multiplexing. Header-only; included by tests.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "testing/peers.h"

namespace lunvo::transport::gost::testing {

struct V2rayFront {
  std::string dir;  // private config folder, removed with the object
  lunvo::testing::Process proc;
  V2rayFront() = default;
  V2rayFront(V2rayFront&& o) noexcept : dir(std::exchange(o.dir, {})), proc(std::move(o.proc)) {}
  V2rayFront& operator=(V2rayFront&& o) noexcept {
    std::swap(dir, o.dir);
    std::swap(proc, o.proc);
    return *this;
  }
  ~V2rayFront() {
    proc = lunvo::testing::Process();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

// Starts v2ray listening on 127.0.0.1:listenPort with WebSocket path, forwarding to
// 127.0.0.1:forwardPort; with certFile and keyFile the WebSocket runs inside TLS. Running()
// of proc is false when it did not come up.
inline V2rayFront StartV2rayFront(uint16_t listenPort, uint16_t forwardPort, const std::string& path,
                                  const std::string& certFile = {}, const std::string& keyFile = {}) {
  V2rayFront f;
  char tmpl[] = "/tmp/lunvo-v2ray-XXXXXX";
  if (!::mkdtemp(tmpl)) return f;
  f.dir = tmpl;
  std::string tls;
  if (!certFile.empty()) {
    tls = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + certFile + R"(","keyFile":")" +
          keyFile + R"("}]})";
  }
  std::ofstream(f.dir + "/config.json")
      << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" << listenPort
      << R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" << forwardPort
      << R"(,"network":"tcp"},"streamSettings":{"network":"ws","wsSettings":{"path":")" << path << R"("})" << tls
      << R"(}}],"outbounds":[{"protocol":"freedom"}]})";
  lunvo::testing::Process p({"timeout", "120", "v2ray", "-config", f.dir + "/config.json"});
  if (p.Running() && lunvo::testing::WaitTcp(listenPort)) f.proc = std::move(p);
  return f;
}

}  // namespace lunvo::transport::gost::testing
