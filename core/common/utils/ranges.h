#pragma once
// Sets of unsigned numbers written in configuration: port lists ("80/443/8000-9000"), status
// codes, DSCP values, and the byte spans a stream has received. Generic over the width; every
// width behaves the same. A number that does not fit the list's width is an invalid range.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/base/error.h"

namespace lunvo::common::utils {

// "intRanges error": wrapped by the too-many-ranges error so callers can recognise it.
const Error& RangesError();

// One inclusive span; ranges from the parsers and NewRange have start <= end.
template <std::unsigned_integral T>
class Range {
public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}

  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  constexpr bool Contains(T n) const { return start_ <= n && n <= end_; }
  // "443" for a single number, "8000-9000" otherwise.
  std::string String() const {
    const uint64_t s = start_, e = end_;
    return s == e ? fmt::format("{}", s) : fmt::format("{}-{}", s, e);
  }
  friend constexpr bool operator==(const Range&, const Range&) = default;

private:
  T start_{};
  T end_{};
};

// The range from the smaller of a and b to the larger.
template <std::unsigned_integral T>
constexpr Range<T> NewRange(T a, T b) {
  return a <= b ? Range<T>(a, b) : Range<T>(b, a);
}

// An ordered list of ranges, in the order written. Empty means no restriction. A plain value:
// read it from any number of tasks; only Merge changes it.
template <std::unsigned_integral T>
class IntRanges : public std::vector<utils::Range<T>> {
public:
  using std::vector<utils::Range<T>>::vector;

  // True for an empty list, or when some range contains n.
  bool Check(T n) const {
    if (this->empty()) return true;
    return std::any_of(this->begin(), this->end(), [n](const utils::Range<T>& r) { return r.Contains(n); });
  }

  // Calls f(n) for every number of every range, in list order, until f returns false. A range
  // ending at the largest number of the width ends there instead of wrapping around.
  template <typename F>
  void Range(F&& f) const {
    for (const auto& r : *this) {
      for (T n = r.Start();; ++n) {
        if (!f(n)) return;
        if (n == r.End()) break;
      }
    }
  }

  // Sorts by start and joins overlapping and adjacent ranges, in place; returns the result.
  IntRanges Merge() {
    if (this->empty()) return {};
    std::sort(this->begin(), this->end(),
              [](const utils::Range<T>& a, const utils::Range<T>& b) { return a.Start() < b.Start(); });
    auto& v = *this;
    size_t cur = 0;
    for (size_t i = 1; i < v.size(); ++i) {
      const auto r = v[i];
      if (v[cur].End() < std::numeric_limits<T>::max() && r.Start() > static_cast<T>(v[cur].End() + 1)) {
        v[++cur] = r;
      } else if (r.End() > v[cur].End()) {
        v[cur] = utils::Range<T>(v[cur].Start(), r.End());
      }
    }
    this->resize(cur + 1);
    return *this;
  }

  // The ranges joined by "/"; "*" for the empty list.
  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (size_t i = 0; i < this->size(); ++i) {
      if (i) out += '/';
      out += (*this)[i].String();
    }
    return out;
  }
};

namespace ranges_detail {
std::string_view TrimSpace(std::string_view s);
// Trims "[", " " and "]" at both ends.
std::string_view TrimBrackets(std::string_view s);
// Decimal digits only, no sign or prefix, at most 64 bits.
Result<uint64_t> ParseDecimal(std::string_view s);
Error InvalidRange(std::string_view part);
Error TooManyRanges();
std::vector<std::string_view> SplitParts(std::string_view s);
}  // namespace ranges_detail

template <std::unsigned_integral T>
using ParseUnsignedFunc = Result<T> (*)(std::string_view);

// Decimal, and within the width of T.
template <std::unsigned_integral T>
Result<T> parseUnsigned(std::string_view s) {
  auto v = ranges_detail::ParseDecimal(s);
  if (!v) return Fail(v.error());
  if (*v > std::numeric_limits<T>::max()) return Failf("value out of range: {}", s);
  return static_cast<T>(*v);
}

template <std::unsigned_integral T>
Result<Range<T>> newIntRange(std::string_view s, ParseUnsignedFunc<T> parse) {
  s = ranges_detail::TrimSpace(s);
  if (s.empty()) return Range<T>(0, 0);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t dash = s.find('-', start);
    pieces.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() > 2) return Fail(ranges_detail::InvalidRange(s));
  auto a = parse(ranges_detail::TrimBrackets(pieces[0]));
  if (!a) return Fail(ranges_detail::InvalidRange(s));
  if (pieces.size() == 1) return Range<T>(*a, *a);
  auto b = parse(ranges_detail::TrimBrackets(pieces[1]));
  if (!b) return Fail(ranges_detail::InvalidRange(s));
  return NewRange<T>(*a, *b);
}

template <std::unsigned_integral T>
Result<IntRanges<T>> newIntRanges(std::string_view s, ParseUnsignedFunc<T> parse) {
  s = ranges_detail::TrimSpace(s);
  if (s.empty() || s == "*") return IntRanges<T>{};
  const auto parts = ranges_detail::SplitParts(s);
  if (parts.size() > 28) return Fail(ranges_detail::TooManyRanges());
  IntRanges<T> out;
  for (auto part : parts) {
    if (part.empty()) continue;
    auto r = newIntRange<T>(part, parse);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

template <std::unsigned_integral T>
Result<IntRanges<T>> newIntRangesFromList(std::span<const std::string> list, ParseUnsignedFunc<T> parse) {
  IntRanges<T> out;
  for (const auto& s : list) {
    if (s.empty()) continue;
    auto r = newIntRange<T>(s, parse);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

// A list: "80,443/8000-9000"; "," and "/" both separate; empty or "*" is the empty list; at most
// 28 parts (empty parts counted).
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view s) {
  return newIntRanges<T>(s, &parseUnsigned<T>);
}

// One range per text, empty texts skipped; no part limit and no "*".
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> list) {
  return newIntRangesFromList<T>(list, &parseUnsigned<T>);
}

// One range: a number, or two numbers joined by "-".
template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view s) {
  return newIntRange<T>(s, &parseUnsigned<T>);
}

}  // namespace lunvo::common::utils
