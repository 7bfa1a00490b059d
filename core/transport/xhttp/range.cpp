/*
 * Reads number ranges from setting texts and draws random values. ParseRange chooses between the
 * text and its default, parseRange splits at the dashes, and readInt reads each part. The ordinary
 * draws share one generator under rngMu, while CryptoRandom takes its bytes from OpenSSL.
 */
#include "transport/xhttp/range.h"

#include <openssl/rand.h>

#include <charconv>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace lunvo::transport::xhttp {

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A decimal number as a strict integer reader takes it: an optional sign, then digits only.
Result<int64_t> readInt(std::string_view s) {
  int64_t v = 0;
  std::string_view digits = s;
  // from_chars accepts a minus sign but no plus.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Stopping early, as at the x of "12x", is a syntax error. A number that is too large is still
  // consumed whole, so it passes on to the range check below.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", s);
  return v;
}

// "7" gives 7 to 7 and " 5 - 10 " gives 5 to 10. Every dash separates, so "-5" fails on its empty
// first part, and "10-5" or "1-2-3" ends as an invalid range.
Result<Range> parseRange(std::string_view raw) {
  const std::string_view text = trim(raw);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    auto dash = text.find('-', at);
    parts.push_back(text.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (parts.size() == 1) {
    auto v = readInt(parts[0]);
    if (!v) return Fail(v.error());
    return Range{*v, *v};
  }
  if (parts.size() == 2) {
    auto a = readInt(trim(parts[0]));
    if (!a) return Fail(a.error());
    auto b = readInt(trim(parts[1]));
    if (!b) return Fail(b.error());
    if (*a >= 0 && *b >= *a) return Range{*a, *b};
  }
  return Failf("invalid range: {}", raw);
}

std::mutex rngMu;
// The generator is not thread-safe: hold rngMu for the whole draw.
std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace

// The default gets the same parsing, so a blank default is an error.
Result<Range> ParseRange(std::string_view text, std::string_view def) {
  if (!trim(text).empty()) return parseRange(text);
  return parseRange(def);
}

int64_t RandBetween(int64_t lo, int64_t hi) {
  // The distribution requires lo <= hi.
  if (hi <= lo) return lo;
  std::lock_guard lk(rngMu);
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng());
}

double RandUnit() {
  std::lock_guard lk(rngMu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng());
}

int64_t Range::Rand() const { return Min == Max ? Min : RandBetween(Min, Max); }

bool CryptoRandom(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace lunvo::transport::xhttp
