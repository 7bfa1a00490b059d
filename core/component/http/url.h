#pragma once
// Absolute URLs as the engine's HTTP clients take them: scheme://[user@]host[:port]/path?query.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace lunvo::component::http {

struct URL {
  std::string Scheme;    // lower case
  std::string Host;      // without brackets for IPv6 literals
  std::string Port;      // empty when the URL names none
  std::string Path;      // "/" when empty
  std::string RawQuery;  // without "?"
  // "user[:password]@" of the authority (the last "@" ends it), percent-decoded with broken
  // escapes kept as written; never sent in a request line.
  bool HasUser = false;
  bool HasPassword = false;  // a ":" follows the user
  std::string User;
  std::string Password;
  // The request target: path and query.
  std::string RequestURI() const { return RawQuery.empty() ? Path : Path + "?" + RawQuery; }
  // host[:port] as the Host header carries it (IPv6 in brackets).
  std::string HostHeader() const;
};

// A path as a request line carries it. Kept as written when it is already in escaped form;
// otherwise every byte a path may not carry as it is (a space, a control or non-ASCII byte,
// '"', '<', '#', '?' ...) is percent-escaped, and the escapes already there are kept.
std::string EscapedPath(std::string_view path);
// "path[?query][#fragment]" as a request target: the path escaped as above, the query as
// written, the fragment (never sent) left out.
std::string RequestTarget(std::string_view pathQueryFragment);

// Fails with "parse \"URL\": ..." for a URL without scheme or host, or with a bad port.
Result<URL> ParseURL(std::string_view text);

}  // namespace lunvo::component::http
