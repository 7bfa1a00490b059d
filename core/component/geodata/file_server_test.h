/*
 * Runs two kinds of local HTTP server for download tests, each as a child process with its own
 * temporary files. Start tries up to three ports and returns an object whose port stays 0 if no
 * server came up, so tests must check the port before using Url. The objects own process and
 * files: moving hands both over, and destruction drops the process before deleting the files.
 */
#pragma once
// nginx on loopback serving a folder of files (with ETags, as nginx sends for static files).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/peers.h"

namespace lunvo::component::geodata::testing {

// An empty prefix means that there is no folder to delete.
struct FileServer {
  uint16_t port = 0;
  std::string prefix;
  lunvo::testing::Process proc;

  // A missing nginx or a failed mkdtemp returns early with port 0, which lets a test skip instead
  // of fail.
  static FileServer Start() {
    FileServer s;
    if (!lunvo::testing::HaveProgram("nginx")) return s;
    char tmpl[] = "/tmp/lunvo-files-XXXXXX";
    if (!::mkdtemp(tmpl)) return s;
    s.prefix = tmpl;
    std::filesystem::create_directories(s.prefix + "/www");
    // Another process may take the free port before nginx binds it, so each attempt picks a new
    // one and rewrites the configuration.
    for (int attempt = 0; attempt < 3; ++attempt) {
      uint16_t port = lunvo::testing::FreePort(false);
      std::ofstream conf(s.prefix + "/nginx.conf");
      const std::string& p = s.prefix;
      conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << p
           << "/error.log;\npid " << p << "/nginx.pid;\nevents { worker_connections 64; }\n"
           << "http {\n  access_log " << p << "/access.log;\n"
           << "  client_body_temp_path " << p << "/body;\n  proxy_temp_path " << p << "/proxy;\n"
           << "  fastcgi_temp_path " << p << "/fastcgi;\n  uwsgi_temp_path " << p << "/uwsgi;\n"
           << "  scgi_temp_path " << p << "/scgi;\n"
           << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << p << "/www;\n"
           << "  }\n}\n";
      // Flushes the configuration to disk before nginx reads it.
      conf.close();
      // timeout ends a server that outlives its test after 120 seconds; "daemon off" keeps nginx
      // in the foreground, under that control.
      lunvo::testing::Process proc({"timeout", "120", "nginx", "-p", p, "-c", p + "/nginx.conf"});
      if (proc.Running() && lunvo::testing::WaitTcp(port)) {
        s.port = port;
        s.proc = std::move(proc);
        return s;
      }
    }
    return s;
  }
  void Put(const std::string& name, std::string_view bytes) const {
    std::ofstream(prefix + "/www/" + name, std::ios::binary) << bytes;
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
  FileServer() = default;
  FileServer(FileServer&& o) noexcept : port(o.port), prefix(std::move(o.prefix)), proc(std::move(o.proc)) {
    // A moved-from string may still hold text; clearing it keeps the source's destructor from
    // deleting the folder.
    o.prefix.clear();
  }
  // Swapping leaves the old process and folder to the destructor of o.
  FileServer& operator=(FileServer&& o) noexcept {
    std::swap(port, o.port);
    std::swap(prefix, o.prefix);
    std::swap(proc, o.proc);
    return *this;
  }
  ~FileServer() {
    proc = lunvo::testing::Process();
    if (!prefix.empty()) {
      // With an error code remove_all reports failure without throwing, which a destructor must
      // not do.
      std::error_code ec;
      std::filesystem::remove_all(prefix, ec);
    }
  }
};

}  // namespace lunvo::component::geodata::testing

namespace lunvo::component::geodata::testing {

// A server on loopback that announces a file's whole length, sends half of it and closes
// (testdata/short_body_server.py).
struct ShortBodyServer {
  uint16_t port = 0;
  std::string file;
  lunvo::testing::Process proc;

  static ShortBodyServer Start(std::string_view body) {
    ShortBodyServer s;
    char tmpl[] = "/tmp/lunvo-short-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return s;
    ::close(fd);
    s.file = tmpl;
    std::ofstream(s.file, std::ios::binary) << body;
    // Tests run in their own package's folder, so the script is either here or in the sibling
    // geodata folder.
    const std::string script = std::filesystem::exists("testdata/short_body_server.py")
                                   ? "testdata/short_body_server.py"
                                   : "../geodata/testdata/short_body_server.py";
    for (int attempt = 0; attempt < 3; ++attempt) {
      uint16_t port = lunvo::testing::FreePort(false);
      lunvo::testing::Process proc({"timeout", "120", "/usr/bin/python3", script, std::to_string(port), s.file});
      if (proc.Running() && lunvo::testing::WaitTcp(port)) {
        s.port = port;
        s.proc = std::move(proc);
        return s;
      }
    }
    return s;
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
  ShortBodyServer() = default;
  ShortBodyServer(ShortBodyServer&& o) noexcept : port(o.port), file(std::move(o.file)), proc(std::move(o.proc)) {
    // Otherwise the source's destructor would unlink the file that the new object serves.
    o.file.clear();
  }
  ~ShortBodyServer() {
    proc = lunvo::testing::Process();
    if (!file.empty()) ::unlink(file.c_str());
  }
};

}  // namespace lunvo::component::geodata::testing
