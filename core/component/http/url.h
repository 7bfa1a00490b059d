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
  // The request target: path and query.
  std::string RequestURI() const { return RawQuery.empty() ? Path : Path + "?" + RawQuery; }
  // host[:port] as the Host header carries it (IPv6 in brackets).
  std::string HostHeader() const;
};

// Fails with "parse \"URL\": ..." for a URL without scheme or host, or with a bad port.
Result<URL> ParseURL(std::string_view text);

}  // namespace lunvo::component::http
