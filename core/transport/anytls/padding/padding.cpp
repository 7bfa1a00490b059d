/*
 * Parses padding scheme text and draws record sizes from it. NewPaddingFactory splits the text
 * into a key/value map, keeps the raw text with its MD5 and requires an integer stop;
 * GenerateRecordPayloadSizes later looks up one packet's line in that map. UpdatePaddingScheme
 * touches the holder only after the parse succeeded, so a bad text leaves the current scheme in
 * use.
 */
#include "transport/anytls/padding/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include <fmt/format.h>

namespace lunvo::transport::anytls::padding {

const std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// Returns at least one piece: empty input gives one empty piece, as does the end of a text that
// closes with sep. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A decimal integer with an optional sign, nothing else around it.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The negative side reaches one further: 2^63 is valid only after a minus, and 0 - v in unsigned
  // arithmetic then gives INT64_MIN without signed overflow.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (v > limit) return std::nullopt;
  return neg ? int64_t(0 - v) : int64_t(v);
}

std::string md5Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Uniform in [0, n) from the cryptographic source (n > 0).
uint64_t randomBelow(uint64_t n) {
  // limit is a multiple of n, so the remainders are equally likely. With n = 10 it ends in 610 and
  // the six values from there up to UINT64_MAX are redrawn; taking them would favour the
  // remainders 0 to 5.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    if (r < limit) return r % n;
  }
}

}  // namespace

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  for (auto line : split(text, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return m;
}

FactoryPtr NewPaddingFactory(std::string_view text) {
  auto f = std::make_shared<Factory>();
  f->RawScheme = std::string(text);
  f->Md5 = md5Hex(text);
  f->scheme = StringMapFromBytes(text);
  if (f->scheme.empty()) return nullptr;
  auto it = f->scheme.find("stop");
  if (it == f->scheme.end()) return nullptr;
  auto stop = parseInt(it->second);
  if (!stop) return nullptr;
  // Keeps the low 32 bits: 4294967297 (2^32 + 1) becomes 1, and -1 becomes 4294967295.
  f->Stop = uint32_t(uint64_t(*stop));
  return f;
}

std::vector<int64_t> Factory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  auto it = scheme.find(std::to_string(pkt));
  if (it == scheme.end()) return out;
  for (auto part : split(it->second, ',')) {
    if (part == "c") {
      out.push_back(kCheckMark);
      continue;
    }
    auto bounds = split(part, '-');
    if (bounds.size() != 2) continue;
    auto a = parseInt(bounds[0]), b = parseInt(bounds[1]);
    if (!a || !b) continue;
    const int64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    if (lo <= 0) continue;
    // For 400-100, lo is 100 and hi 400, so the result is 100 plus 0 to 299. As lo is positive, hi
    // - lo can't overflow; equal bounds bypass randomBelow, which would otherwise divide by 0.
    out.push_back(lo == hi ? lo : lo + int64_t(randomBelow(uint64_t(hi - lo))));
  }
  return out;
}

bool UpdatePaddingScheme(std::string_view text, Holder& holder) {
  auto f = NewPaddingFactory(text);
  if (!f) return false;
  holder.Store(std::move(f));
  return true;
}

HolderPtr NewDefaultHolder() {
  auto h = std::make_shared<Holder>();
  (void)UpdatePaddingScheme(kDefaultScheme, *h);
  return h;
}

}  // namespace lunvo::transport::anytls::padding
