#pragma once
// String matchers of GeoSite list entries (full, keyword, domain, regular expression), the
// keyword automaton and the hashed table of full and domain texts.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"

namespace lunvo::component::geodata {

enum class MatcherKind : int { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view name) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// The compile error for a regular expression that does not compile.
Result<MatcherPtr> NewMatcher(MatcherKind kind, std::string_view pattern);

// A compiled regular expression (PCRE2, case significant, searched anywhere). List files are
// downloaded, so every search runs under match and depth limits; reaching them is no match.
class RegexMatcher final : public Matcher {
public:
  static Result<std::shared_ptr<const RegexMatcher>> Compile(std::string_view pattern);
  ~RegexMatcher() override;
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;
  bool Match(std::string_view name) const override;
  std::string String() const override { return "regexp:" + pattern_; }

  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;

private:
  RegexMatcher() = default;
  std::string pattern_;
  void* code_ = nullptr;
  void* context_ = nullptr;
};

// 32-bit rolling hash, read from the last byte to the first: h = h * 16777619 + byte.
uint32_t RollingHash(std::string_view s);

// Keywords found anywhere in a name (Aho-Corasick over the name read backwards).
class ACAutomaton {
public:
  static constexpr int kAlphabet = 53;
  ACAutomaton();
  void Add(std::string_view keyword);
  void Build();
  bool Match(std::string_view name) const;
  size_t NodeCount() const { return trie_.size(); }

private:
  struct Edge {
    bool trie = false;
    uint32_t next = 0;
  };
  std::vector<std::array<Edge, kAlphabet>> trie_;
  std::vector<uint32_t> fail_;
  std::vector<bool> exists_;
};

// Full and domain texts in a two-level perfect hash table, keywords in the automaton,
// regular expressions tried last.
class MphMatcherGroup {
public:
  Result<uint32_t> AddPattern(std::string_view pattern, MatcherKind kind);
  void Build();
  // The identifiers that match (empty: none); the name is matched as given.
  std::vector<uint32_t> Match(std::string_view name) const;
  // Whether Match would give any identifier, without building the list.
  bool MatchAny(std::string_view name) const;
  bool Lookup(uint32_t h, std::string_view text) const;

private:
  bool matchTable(std::string_view name) const;
  void addFullOrDomain(std::string_view pattern, bool domain);

  std::unique_ptr<ACAutomaton> ac_;
  struct Entry {
    MatcherPtr m;
    uint32_t id;
  };
  std::vector<Entry> other_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace lunvo::component::geodata
