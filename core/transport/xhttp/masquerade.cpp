/*
 * Derives plausible browser versions from the date and a random delay, builds user agents and
 * client-hint brand lists from them, and writes these into request headers. Agents computes the
 * values once on first use, and later calls read the same constant object, so the identity stays
 * the same for the life of the process. TryDefaultHeadersWith picks the browser from the
 * configured User-Agent and passes it to applyMasqueradedHeaders, which replaces the identity
 * headers but leaves some request headers alone if the caller has set them. The version and brand
 * functions depend only on their arguments, so they can be checked with fixed dates and draws.
 */
#include "transport/xhttp/masquerade.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/base/clock.h"
#include "transport/xhttp/range.h"

namespace lunvo::transport::xhttp {

namespace {

constexpr std::array<std::string_view, 11> kFillers{" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::array<std::string_view, 3> kFillerVersions{"8", "99", "24"};
// Minor version by the number of 15-day periods since the yearly anchor; SafariVersionAt limits
// its index to 0 through 24 to match the 25 entries.
constexpr std::array<int, 25> kSafariMinor{0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

// timegm reads the date as UTC, so the base dates do not shift with the machine's time zone.
int64_t utcDays(int y, int m, int d) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  return DaysOf(static_cast<int64_t>(timegm(&t)));
}

// Steps through the permutations in lexicographic order, starting from the identity: n = 3 with
// index 3 gives {1, 2, 0}. An index of n! or more wraps round to the start.
std::vector<int> permutation(size_t n, size_t index) {
  std::vector<int> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<int>(i);
  for (size_t i = 0; i < index; ++i) std::next_permutation(p.begin(), p.end());
  return p;
}

std::string brand(std::string_view name, int v) { return fmt::format("\"{}\";v=\"{}\"", name, v); }

}  // namespace

// Plain division would round negative times toward zero; this form gives -1 for both -1 and -86400
// seconds.
int64_t DaysOf(int64_t s) { return s >= 0 ? s / 86400 : -((-s + 86399) / 86400); }

// One version per 35 days, after a fixed lag of 35 days and a random one below 105. Squaring r
// favours short lags: r = 0.5 gives 26 days, so 70 days after the base date n is 9 and the version
// still 144, while r = 0 gives n = 35 and 145.
int ChromeVersionAt(int64_t now, double r) {
  const int64_t n = DaysOf(now) - utcDays(2026, 1, 13) - static_cast<int64_t>(std::floor(105 * r * r)) - 35;
  return static_cast<int>(144 + n / 35);
}

// Same scheme with 30 days per version, a fixed lag of 25 days and a random one of at most 49.
int FirefoxVersionAt(int64_t now, double r) {
  const int64_t n = DaysOf(now) - utcDays(2024, 7, 29) - static_cast<int64_t>(std::floor(50 * r * r)) - 25;
  return static_cast<int>(128 + n / 30);
}

// Only the minor number moves, once per 57 days: 400 days after the base date with r = 0, n is 340
// and the result 8.5.0.
std::string CurlVersionAt(int64_t now, double r) {
  const int64_t n = DaysOf(now) - utcDays(2023, 3, 20) - static_cast<int64_t>(std::floor(165 * r * r)) - 60;
  return fmt::format("8.{}.0", n / 57);
}

// The major version changes at an anchor 0 to 74 days after 23 September, and year - 1999 gives
// its number, so the 2025 anchor starts 26. Before this year's anchor, the one of the year before
// applies.
std::string SafariVersionAt(int64_t now, int year, double r) {
  const int64_t d = static_cast<int64_t>(std::floor(75 * r * r * r));
  auto anchorOf = [d](int y) { return (utcDays(y, 9, 23) + d) * 86400; };
  int y = year;
  int64_t anchor = anchorOf(y);
  if (now < anchor) {
    --y;
    anchor = anchorOf(y);
  }
  int64_t p = (now - anchor) / 1296000;
  // With the right year p already lies in the table's range; the two limits keep the index valid
  // when year and now do not belong together.
  if (p < 0) p = 0;
  if (p > 24) p = 24;
  return fmt::format("{}.{}", y - 1999, kSafariMinor[static_cast<size_t>(p)]);
}

// The version alone picks the fillers, so equal versions give equal brands: 143 leaves remainder 0
// by 11 and 2 by 3, giving "Not A(Brand" with version 24. v must not be negative, since the
// remainders are array indexes.
std::string GreasedChInvalidBrand(int v) {
  return fmt::format("\"Not{}A{}Brand\";v=\"{}\"", kFillers[static_cast<size_t>(v % 11)],
                     kFillers[static_cast<size_t>((v + 1) % 11)], kFillerVersions[static_cast<size_t>(v % 3)]);
}

std::vector<std::string> UngreasedChUa(int v, std::string_view browser) {
  std::vector<std::string> out{GreasedChInvalidBrand(v), brand("Chromium", v)};
  if (browser == "chrome") out.push_back(brand("Google Chrome", v));
  else if (browser == "edge") out.push_back(brand("Microsoft Edge", v));
  return out;
}

// Entry i is the position that item i moves to. Sizes other than 1, 2 and 3 are treated as 4.
std::vector<int> GreasedChOrder(size_t n, int v) {
  if (n == 1) return {0};
  if (n == 2) return {v % 2, (v + 1) % 2};
  if (n == 3) return permutation(3, static_cast<size_t>(v % 6));
  return permutation(4, static_cast<size_t>(v % 24));
}

std::string GreasedChUa(int v, std::string_view browser) {
  auto list = UngreasedChUa(v, browser);
  auto order = GreasedChOrder(list.size(), v);
  std::vector<std::string> placed(list.size());
  // order holds destinations, not sources; reading it the other way would give another list for an
  // order such as {1, 2, 0}.
  for (size_t i = 0; i < list.size(); ++i) placed[static_cast<size_t>(order[i])] = list[i];
  std::string out;
  for (size_t i = 0; i < placed.size(); ++i) out += (i ? ", " : "") + placed[i];
  return out;
}

const BrowserAgents& Agents() {
  static const BrowserAgents a = [] {
    BrowserAgents b;
    const int64_t now = ProcessClock().UnixSeconds();
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Each call to RandUnit is a separate draw, so the browsers lag independently. Edge reuses the
    // Chrome version and agent, which therefore have to be set before it.
    b.ChromeVersion = ChromeVersionAt(now, RandUnit());
    const int ff = FirefoxVersionAt(now, RandUnit());
    b.CurlUA = "curl/" + CurlVersionAt(now, RandUnit());
    b.FirefoxUA = fmt::format("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{}.0) Gecko/20100101 Firefox/{}.0", ff, ff);
    b.SafariUA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
                 SafariVersionAt(now, local.tm_year + 1900, RandUnit()) + " Safari/605.1.15";
    b.ChromeUA = fmt::format(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36",
        b.ChromeVersion);
    b.ChromeChUa = GreasedChUa(b.ChromeVersion, "chrome");
    b.EdgeUA = fmt::format("{} Edg/{}.0.0.0", b.ChromeUA, b.ChromeVersion);
    b.EdgeChUa = GreasedChUa(b.ChromeVersion, "edge");
    return b;
  }();
  return a;
}

namespace {

// Stores the name exactly as spelled, which keeps capitals such as those in DNT, and replaces
// earlier values under that spelling.
void setExact(Header& h, std::string name, std::string value) { h[std::move(name)] = {std::move(value)}; }

void setIfAbsent(Header& h, std::string_view name, std::string value) {
  if (!HeaderHas(h, name)) HeaderSet(h, name, std::move(value));
}

void applyMasqueradedHeaders(Header& h, std::string_view browser, std::string_view kind) {
  const auto& a = Agents();
  if (browser == kOwnAgentKeyword) {
    HeaderDel(h, "User-Agent");
    return;
  }
  if (browser == "curl") {
    HeaderSet(h, "User-Agent", a.CurlUA);
    return;
  }
  if (browser == "chrome" || browser == "edge") {
    HeaderSet(h, "User-Agent", browser == "chrome" ? a.ChromeUA : a.EdgeUA);
    setExact(h, "Sec-CH-UA", browser == "chrome" ? a.ChromeChUa : a.EdgeChUa);
    setExact(h, "Sec-CH-UA-Mobile", "?0");
    setExact(h, "Sec-CH-UA-Platform", "\"Windows\"");
    setExact(h, "DNT", "1");
    HeaderSet(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    HeaderSet(h, "User-Agent", a.FirefoxUA);
    setExact(h, "DNT", "1");
    HeaderSet(h, "Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    HeaderSet(h, "User-Agent", a.SafariUA);
    HeaderSet(h, "Accept-Language", "en-US,en;q=0.9");
  } else {
    return;
  }
  // Any other kind gets the identity headers above but none of the request headers below.
  if (kind != "fetch") return;
  HeaderSet(h, "Sec-Fetch-Mode", "cors");
  HeaderSet(h, "Sec-Fetch-Dest", "empty");
  HeaderSet(h, "Sec-Fetch-Site", "same-origin");
  // From here on a value the caller has set wins, unlike the agent, language and Sec-Fetch
  // headers, which are overwritten.
  if (browser == "firefox") setIfAbsent(h, "Priority", "u=4");
  else if (browser == "safari") setIfAbsent(h, "Priority", "u=3, i");
  else setIfAbsent(h, "Priority", "u=1, i");
  setIfAbsent(h, "Cache-Control", "no-cache");
  setIfAbsent(h, "Pragma", "no-cache");
  setIfAbsent(h, "Accept", "*/*");
}

}  // namespace

void TryDefaultHeadersWith(Header& h, std::string_view kind) {
  std::string browser = "chrome";
  if (auto it = h.find("User-Agent"); it != h.end() && !it->second.empty()) {
    const std::string& ua = it->second.front();
    // The comparison is case-sensitive, so "Chrome" counts as custom text and leaves all headers
    // untouched.
    if (ua != "chrome" && ua != "edge" && ua != "firefox" && ua != "safari" && ua != "curl" && ua != kOwnAgentKeyword) {
      return;
    }
    // A copy is needed: ua refers into h, and its value is replaced while the browser name is
    // still in use.
    browser = ua;
  }
  applyMasqueradedHeaders(h, browser, kind);
}

}  // namespace lunvo::transport::xhttp
