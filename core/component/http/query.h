#pragma once
// URL queries and HTTP/1 request targets, as the engine's HTTP-carried transports read and write
// them (XHTTP, the Sudoku HTTP mask).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvo::component::http {

// URL queries: values per key in arrival order; encoded with keys sorted.
using Query = std::map<std::string, std::vector<std::string>>;
Query ParseQuery(std::string_view raw);
std::string EncodeQuery(const Query& q);
std::string QueryEscape(std::string_view s);
std::string FirstValue(const Query& q, std::string_view key);
// A request target split into path and raw query; false for a target that is no request URI.
struct Target {
  std::string path;
  std::string rawQuery;
};
std::optional<Target> ParseRequestTarget(std::string_view target);

}  // namespace lunvo::component::http
