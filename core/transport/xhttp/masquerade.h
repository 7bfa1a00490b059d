#pragma once
// Browser-like request headers for the XHTTP client: user agents of Chrome, Edge, Firefox,
// Safari and curl whose versions follow the calendar (fixed for the process at start-up), the
// client-hint brand lists, and the headers a page's fetch() sends. The "User-Agent" a user
// configures picks the browser ("chrome", "edge", "firefox", "safari", "curl", or "lunvo" for
// the HTTP client's own agent); any other text is sent as it is.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/xhttp/http.h"

namespace lunvo::transport::xhttp {

// The keyword that selects the HTTP client's own default agent.
inline constexpr std::string_view kOwnAgentKeyword = "lunvo";

// Whole days since 1970-01-01 UTC of a Unix time in seconds (rounded down).
int64_t DaysOf(int64_t unixSeconds);

// Versions for the moment unixSeconds with the spread draw r in [0, 1).
int ChromeVersionAt(int64_t unixSeconds, double r);
int FirefoxVersionAt(int64_t unixSeconds, double r);
std::string CurlVersionAt(int64_t unixSeconds, double r);
// year: the current year in local time.
std::string SafariVersionAt(int64_t unixSeconds, int year, double r);

std::string GreasedChInvalidBrand(int v);
std::vector<std::string> UngreasedChUa(int v, std::string_view browser);
std::vector<int> GreasedChOrder(size_t n, int v);
std::string GreasedChUa(int v, std::string_view browser);

// The values of this process (computed once).
struct BrowserAgents {
  int ChromeVersion = 0;
  std::string ChromeUA, EdgeUA, FirefoxUA, SafariUA, CurlUA;
  std::string ChromeChUa, EdgeChUa;
};
const BrowserAgents& Agents();

// Fills h for the browser its "User-Agent" names (kind: "fetch").
void TryDefaultHeadersWith(Header& h, std::string_view kind);

}  // namespace lunvo::transport::xhttp
