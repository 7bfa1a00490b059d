// Feeds arbitrary bytes to the command channel's reader as the application's stream: the line
// reader over a socket, then every line it gives through the request decoder. The lines must be
// exactly the input's LF-terminated lines, in order; a decoded request keeps the texts it read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/channel.h"
#include "cmd/server.h"
#include "cmd/wire.h"

using namespace lunvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  // The socket holds the whole input (libFuzzer's inputs stay far below its buffer).
  if (size <= 64 * 1024) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    int buf = 256 * 1024;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    for (size_t off = 0; off < size;) {
      ssize_t n = ::write(sv[0], data + off, size - off);
      if (n <= 0) std::abort();
      off += size_t(n);
    }
    ::close(sv[0]);
    cmd::ReadLines(sv[1], [&lines](std::string_view l) {
      lines.emplace_back(l);
      return true;
    });
    ::close(sv[1]);
    std::string joined;
    for (const auto& l : lines) {
      if (l.find('\n') != std::string::npos) std::abort();
      joined += l;
      joined += '\n';
    }
    const size_t last = text.rfind('\n');
    if (joined != (last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1))) std::abort();
  }
  if (lines.empty()) lines.emplace_back(text);
  for (const auto& l : lines) {
    auto a = cmd::DecodeAction(l);
    if (!a) continue;
    (void)a->Data.dump(-1, ' ', false, cmd::Json::error_handler_t::replace);
    (void)a->DefaultValue.dump(-1, ' ', false, cmd::Json::error_handler_t::replace);
  }
  return 0;
}
