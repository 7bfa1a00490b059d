/*
 * Turns the dot-separated encryption and decryption texts into settings, and draws random padding
 * lengths and pauses. ParseClientText and ParseServerText follow one path: split the text, check
 * the name and mode, read the third part each in its own way, then let splitKeys sort the rest
 * into keys and padding text. That padding text stays unparsed until ParsePadding turns it into
 * the two lists CreatPadding draws from.
 */
#include "transport/vless/encryption/settings.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "common/base/base64.h"

namespace lunvo::transport::vless::encryption {
namespace {

// n separators give n + 1 parts, so an empty text yields one empty part and "100-35-35." split at
// '.' ends with an empty one. The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Failf("parsing \"{}\": value out of range", s);
  // from_chars stops at the first character it can't use without failing, so "300x" would pass as
  // 300 if end were not compared.
  if (ec != std::errc() || end != s.data() + s.size()) return Failf("parsing \"{}\": invalid syntax", s);
  return v;
}

std::optional<XorMode> parseMode(std::string_view s) {
  if (s == "native") return XorMode::Native;
  if (s == "xorpub") return XorMode::Xorpub;
  if (s == "random") return XorMode::Random;
  return std::nullopt;
}

// The parts from index 3 on: keys (decoded, of one of the two sizes) and the padding text.
bool splitKeys(const std::vector<std::string_view>& parts, size_t small, size_t large,
               std::vector<std::string>& keys, std::string& padding) {
  for (size_t i = 3; i < parts.size(); ++i) {
    // Length alone tells a key from padding, so a long part that is no key fails instead of
    // becoming padding. RedactKeys uses the same limit and first index; change them together, or
    // an error could print a key.
    if (parts[i].size() < 20) {
      if (!padding.empty()) padding += '.';
      padding += parts[i];
      continue;
    }
    // Either alphabet, "=" skipped, canonical: the forms key generators print.
    auto key = DecodeBase64(parts[i], {.alphabet = Base64Alphabet::Either, .padding = Base64Padding::Ignored,
                                       .canonical = true});
    if (!key || (key->size() != small && key->size() != large)) return false;
    keys.emplace_back(key->data(), key->size());
  }
  return true;
}

}  // namespace

std::string RedactKeys(std::string_view text) {
  auto parts = split(text, '.');
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    if (i >= 3 && parts[i].size() >= 20) {
      out += std::to_string(parts[i].size());
    } else {
      out += parts[i];
    }
  }
  return out;
}

Result<std::optional<ClientText>> ParseClientText(std::string_view text) {
  if (text.empty() || text == "none") return std::optional<ClientText>();
  auto invalid = [&] { return Failf("invaild vless encryption value: {}", RedactKeys(text)); };
  const auto parts = split(text, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return invalid();
  ClientText t;
  auto mode = parseMode(parts[1]);
  if (!mode) return invalid();
  t.mode = *mode;
  if (parts[2] == "0rtt") {
    t.zeroRTT = true;
  } else if (parts[2] != "1rtt") {
    return invalid();
  }
  if (!splitKeys(parts, 32, 1184, t.keys, t.padding)) return invalid();
  return std::optional<ClientText>(std::move(t));
}

Result<std::optional<ServerText>> ParseServerText(std::string_view text) {
  if (text.empty() || text == "none") return std::optional<ServerText>();
  auto invalid = [&] { return Failf("invaild vless decryption value: {}", RedactKeys(text)); };
  const auto parts = split(text, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return invalid();
  ServerText t;
  auto mode = parseMode(parts[1]);
  if (!mode) return invalid();
  t.mode = *mode;
  std::string_view life = parts[2];
  if (life.ends_with('s')) life.remove_suffix(1);
  const size_t dash = life.find('-');
  // Without a dash, substr(0, npos) takes the whole text and secondsTo stays 0. "300-600s" loses
  // its s above, then gives 300 and 600.
  auto from = parseInt(life.substr(0, dash));
  if (!from) return invalid();
  t.secondsFrom = *from;
  if (dash != std::string_view::npos) {
    auto to = parseInt(life.substr(dash + 1));
    if (!to) return invalid();
    t.secondsTo = *to;
  }
  if (!splitKeys(parts, 32, 64, t.keys, t.padding)) return invalid();
  return std::optional<ServerText>(std::move(t));
}

// On an error the lists may already hold triples, since each is appended as soon as it is read.
Result<void> ParsePadding(std::string_view text, std::vector<PaddingTriple>& lens, std::vector<PaddingTriple>& gaps) {
  if (text.empty()) return {};
  int64_t maxTotal = 0;
  const auto parts = split(text, '.');
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto pieces = split(parts[i], '-');
    if (pieces.size() < 3 || pieces[0].empty() || pieces[1].empty() || pieces[2].empty()) {
      return Fail("invalid padding lenth/gap parameter: " + std::string(parts[i]));
    }
    PaddingTriple t;
    for (auto [field, piece] : {std::pair{&t.P, pieces[0]}, {&t.A, pieces[1]}, {&t.B, pieces[2]}}) {
      auto v = parseInt(piece);
      if (!v) return Fail(v.error());
      *field = *v;
    }
    // CreatPadding compares P with a draw from 0 to 99, so a P of 100 or more always passes, and
    // the first chunk is then at least the smaller of A and B.
    if (i == 0 && (t.P < 100 || t.A < 35 || t.B < 35)) return Fail("first padding length must not be smaller than 35");
    if (i % 2 == 0) {
      lens.push_back(t);
      maxTotal += std::max(t.A, t.B);
    } else {
      gaps.push_back(t);
    }
  }
  // The padding length travels in 16 bits, after an 18-byte sealed length record.
  if (maxTotal > 65553) return Fail("total padding length must not be larger than 65553");
  return {};
}

int64_t randBetween(int64_t a, int64_t b) {
  // The early return keeps diff at 1 or more; with 0, diff - 1 would wrap to the largest uint64_t.
  if (a == b) return a;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const int64_t lo = std::min(a, b);
  const uint64_t diff = uint64_t(std::max(a, b)) - uint64_t(lo);
  return lo + int64_t(std::uniform_int_distribution<uint64_t>(0, diff - 1)(rng));
}

Padding CreatPadding(const std::vector<PaddingTriple>& lens, const std::vector<PaddingTriple>& gaps) {
  static const std::vector<PaddingTriple> kLens{{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingTriple> kGaps{{75, 0, 111}};
  // lens alone decides: gaps given without lens give way to the default gap.
  const bool defaults = lens.empty();
  const auto& ls = defaults ? kLens : lens;
  const auto& gs = defaults ? kGaps : gaps;
  Padding p;
  for (const auto& t : ls) {
    // The draw is 0 to 99, so P = 50 passes for 0 to 50. A failed chance still pushes a 0, which
    // keeps the chunk's place in the order.
    const int64_t n = t.P >= randBetween(0, 100) ? randBetween(t.A, t.B) : 0;
    p.lens.push_back(n);
    p.total += n;
  }
  for (const auto& t : gs) {
    p.gaps.emplace_back(t.P >= randBetween(0, 100) ? randBetween(t.A, t.B) : 0);
  }
  return p;
}

}  // namespace lunvo::transport::vless::encryption
