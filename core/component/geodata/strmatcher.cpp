/*
 * Matches host names against full, keyword, domain and regular expression patterns, either one by
 * one through NewMatcher or together in MphMatcherGroup. The group sends full and domain texts to
 * a map, keywords to an automaton that reads names backwards, and regular expressions to a list.
 * Build then turns the map into a two-level hash table without collisions and completes the
 * automaton's edges. Patterns must be added before Build, and Build must run before a lookup,
 * because the masks and tables are empty until then. Lookups change no member; they try the table,
 * then the automaton, then the expressions.
 */
#include "component/geodata/strmatcher.h"

// Must precede the header: it makes the unsuffixed PCRE2 names mean the byte version.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <deque>

#include "component/geodata/loader.h"

namespace lunvo::component::geodata {

namespace {

class FullMatcher final : public Matcher {
public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view n) const override { return n == p_; }
  std::string String() const override { return "full:" + p_; }

private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view n) const override { return n.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

private:
  std::string p_;
};

class DomainMatcherImpl final : public Matcher {
public:
  explicit DomainMatcherImpl(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view n) const override {
    if (!n.ends_with(p_)) return false;
    // The byte before the suffix must be a dot. For "example.com", the name "badexample.com" gives
    // index 14 - 11 - 1 = 2, a 'd', so it is refused.
    return n.size() == p_.size() || n[n.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

private:
  std::string p_;
};

// Byte -> automaton edge index.
constexpr std::array<uint8_t, 256> charIndex() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = uint8_t(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = uint8_t(c - 'A');
  constexpr std::string_view punct = "!$&'()*+,;=:%-._~";
  // The 17 marks take 26 to 42 and the digits 43 to 52, which with the 26 letters fills kAlphabet,
  // 53.
  for (size_t i = 0; i < punct.size(); ++i) t[uint8_t(punct[i])] = uint8_t(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = uint8_t(43 + c - '0');
  // Bytes of 127 and above share index 0 with every other unlisted byte.
  return t;
}
constexpr auto kCharIndex = charIndex();

// Seeded 64-bit hash of a text (FNV-1a over the bytes, seed mixed in, splitmix finaliser).
uint64_t seededHash(std::string_view s, uint32_t seed) {
  // Seed 0 leaves the plain FNV basis; another seed gives the same text a new slot, which Build
  // needs for its retries.
  uint64_t h = 14695981039346656037ull ^ (uint64_t(seed) * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The masks keep just the low bits, so the high bits are folded down into them.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

uint32_t nextPow2(size_t v) {
  // Above 1 the result is strictly greater than v: 4 gives 8 and 5 gives 8, while 0 and 1 give 1.
  // A power of two lets size - 1 serve as a mask.
  if (v <= 1) return 1;
  uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

}  // namespace

Result<MatcherPtr> NewMatcher(MatcherKind kind, std::string_view pattern) {
  switch (kind) {
    case MatcherKind::Full: return MatcherPtr(std::make_shared<FullMatcher>(std::string(pattern)));
    case MatcherKind::Substr:
      return MatcherPtr(std::make_shared<SubstrMatcher>(std::string(pattern)));
    case MatcherKind::Domain:
      return MatcherPtr(std::make_shared<DomainMatcherImpl>(std::string(pattern)));
    case MatcherKind::Regex: {
      auto r = RegexMatcher::Compile(pattern);
      if (!r) return Fail(r.error());
      return MatcherPtr(*r);
    }
  }
  return Fail("Unknown type");
}

Result<std::shared_ptr<const RegexMatcher>> RegexMatcher::Compile(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE off = 0;
  // The pattern must be valid UTF-8, but a name with invalid bytes can still be searched without
  // an error.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &off, nullptr);
  if (!re) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(code, msg, sizeof msg);
    return Failf("error parsing regexp: {} at offset {}: `{}`", reinterpret_cast<char*>(msg), off,
                 pattern);
  }
  // The constructor is private, so make_shared cannot reach it. Once code_ is set, the destructor
  // frees the compiled pattern.
  std::shared_ptr<RegexMatcher> m(new RegexMatcher());
  m->pattern_ = std::string(pattern);
  m->code_ = re;
  auto* ctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(ctx, kMatchLimit);
  pcre2_set_depth_limit(ctx, kDepthLimit);
  m->context_ = ctx;
  return std::shared_ptr<const RegexMatcher>(std::move(m));
}

RegexMatcher::~RegexMatcher() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
}

bool RegexMatcher::Match(std::string_view name) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Match data is written during a search, so a separate block per call lets threads share one
  // matcher.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return false;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, md,
                       static_cast<pcre2_match_context*>(context_));
  pcre2_match_data_free(md);
  // Negative codes cover both no match and errors such as a reached limit.
  return rc >= 0;
}

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  // Going backwards, a byte put in front costs one more step: "ab" is 98 * 16777619 + 97. Overflow
  // wraps modulo 2^32.
  for (size_t i = s.size(); i-- > 0;) h = h * 16777619u + uint8_t(s[i]);
  return h;
}

// Node 0 is the root. The three vectors are indexed by node and must grow together.
ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1, false) {}

void ACAutomaton::Add(std::string_view keyword) {
  uint32_t node = 0;
  // Inserted last byte first, because Match reads names in that direction.
  for (size_t i = keyword.size(); i-- > 0;) {
    auto idx = kCharIndex[uint8_t(keyword[i])];
    auto& e = trie_[node][idx];
    if (!e.trie) {
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.push_back(false);
      auto next = uint32_t(trie_.size() - 1);
      // Indexed afresh, since emplace_back may have moved the rows and left e dangling.
      trie_[node][idx] = Edge{true, next};
    }
    node = trie_[node][idx].next;
  }
  exists_[node] = true;
}

void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  for (int i = 0; i < kAlphabet; ++i) {
    if (trie_[0][i].trie) {
      fail_[trie_[0][i].next] = 0;
      queue.push_back(trie_[0][i].next);
    }
  }
  // Breadth first: a failure link leads to a shallower node, whose row is already complete when x
  // is handled.
  while (!queue.empty()) {
    uint32_t x = queue.front();
    queue.pop_front();
    for (int i = 0; i < kAlphabet; ++i) {
      auto& e = trie_[x][i];
      if (e.trie) {
        fail_[e.next] = trie_[fail_[x]][i].next;
        queue.push_back(e.next);
      } else {
        // A missing edge becomes a shortcut to where the failure node would go, so Match takes one
        // step per byte.
        e = Edge{false, trie_[fail_[x]][i].next};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  uint32_t node = 0;
  for (size_t i = name.size(); i-- > 0;) {
    node = trie_[node][kCharIndex[uint8_t(name[i])]].next;
    // A shorter keyword ending at this byte is marked on a failure node, not on this one, so the
    // chain is followed to the root.
    for (uint32_t n = node; n != 0; n = fail_[n]) {
      if (exists_[n]) return true;
    }
  }
  return false;
}

void MphMatcherGroup::addFullOrDomain(std::string_view pattern, bool domain) {
  std::string p = ToLower(pattern);
  // Keyed by text, so duplicates collapse into one entry.
  ruleMap_[p] = RollingHash(p);
  if (domain) {
    std::string d = "." + p;
    ruleMap_[d] = RollingHash(d);
  }
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, MatcherKind kind) {
  switch (kind) {
    case MatcherKind::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern);
      break;
    case MatcherKind::Regex: {
      auto m = NewMatcher(kind, pattern);
      if (!m) return Fail(m.error());
      other_.push_back({*m, count_});
      break;
    }
    case MatcherKind::Full: addFullOrDomain(pattern, false); break;
    case MatcherKind::Domain: addFullOrDomain(pattern, true); break;
  }
  // The counter does not change as patterns are added, so the identifier is 1 for each of them.
  return count_;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Keeps rules_ from being empty, since Lookup reads an entry whatever the name is.
  if (ruleMap_.empty()) ruleMap_["empty___"] = RollingHash("empty___");
  const size_t n = ruleMap_.size();
  // Sized for about four texts or fewer per bucket: 100 texts give 32 buckets and 128 slots.
  level0_.assign(nextPow2(n / 4), 0);
  level0Mask_ = uint32_t(level0_.size() - 1);
  level1_.assign(nextPow2(n), 0);
  level1Mask_ = uint32_t(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [text, h] : ruleMap_) {
    buckets[h & level0Mask_].push_back(uint32_t(rules_.size()));
    rules_.push_back(text);
  }
  // The texts now live in rules_, so Build is for one run per group.
  ruleMap_.clear();

  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < buckets.size(); ++i) {
    if (!buckets[i].empty()) order.push_back(i);
  }
  // Big buckets go first, while most slots are free, because one seed must place all their texts.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  std::vector<bool> occupied(level1_.size(), false);
  std::vector<uint32_t> slots;
  for (uint32_t bi : order) {
    const auto& bucket = buckets[bi];
    for (uint32_t seed = 0;; ++seed) {
      slots.clear();
      bool ok = true;
      for (uint32_t idx : bucket) {
        auto slot = uint32_t(seededHash(rules_[idx], seed) & level1Mask_);
        if (occupied[slot]) {
          ok = false;
          break;
        }
        // Marked at once, so two texts of the same bucket that collide also reject the seed.
        occupied[slot] = true;
        slots.push_back(slot);
      }
      if (!ok) {
        for (auto s : slots) occupied[s] = false;
        continue;
      }
      for (size_t k = 0; k < bucket.size(); ++k) level1_[slots[k]] = bucket[k];
      level0_[bi] = seed;
      break;
    }
  }
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view text) const {
  uint32_t seed = level0_[h & level0Mask_];
  auto slot = uint32_t(seededHash(text, seed) & level1Mask_);
  // Unused slots hold 0 and unknown texts land anywhere, so the full comparison decides. The hash
  // h must be RollingHash(text), or the wrong seed is read.
  return rules_[level1_[slot]] == text;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  if (matchTable(name) || (ac_ && ac_->Match(name))) return {1};
  for (const auto& e : other_) {
    if (e.m->Match(name)) return {e.id};
  }
  return {};
}

bool MphMatcherGroup::MatchAny(std::string_view name) const {
  if (matchTable(name) || (ac_ && ac_->Match(name))) return true;
  for (const auto& e : other_) {
    if (e.m->Match(name)) return true;
  }
  return false;
}

bool MphMatcherGroup::matchTable(std::string_view name) const {
  // Every suffix that starts at a dot, then the whole name: a domain pattern is stored with
  // and without its leading dot.
  uint32_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    // Same step as RollingHash, so h is the hash of the suffix at i. For "a.example.com" the loop
    // tries ".com" and then finds ".example.com".
    h = h * 16777619u + uint8_t(name[i]);
    if (name[i] == '.' && Lookup(h, name.substr(i))) return true;
  }
  return Lookup(h, name);
}

}  // namespace lunvo::component::geodata
