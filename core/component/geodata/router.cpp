/*
 * Turns decoded lists into matchers for domain names and IP addresses. The succinct form splits a
 * list between a trie-built set and a row of single matchers, while the hashed form puts every
 * pattern into one group. Each matcher is filled completely, finished by one build or merge step,
 * and only then handed out behind a shared pointer. Patterns or blocks that cannot be added fail
 * the construction, so callers never get a matcher with part of its list missing for that reason.
 * Two small wrappers invert the answer of an existing matcher.
 */
#include "component/geodata/router.h"

#include "component/geodata/loader.h"

namespace lunvo::component::geodata {

namespace {

// Inverts the answer but passes the count through, so it still gives the inner matcher's number.
// The inner pointer is used unchecked and must not be null.
class NotDomainMatcher final : public DomainMatcher {
public:
  explicit NotDomainMatcher(DomainMatcherPtr inner) : inner_(std::move(inner)) {}
  bool MatchDomain(std::string_view name) const override { return !inner_->MatchDomain(name); }
  int64_t Count() const override { return inner_->Count(); }

private:
  DomainMatcherPtr inner_;
};

// The same inversion for addresses, with the same need for a non-null inner matcher.
class NotIPMatcher final : public IPMatcher {
public:
  explicit NotIPMatcher(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  bool MatchIp(const IpAddr& ip) const override { return !inner_->MatchIp(ip); }
  int64_t Count() const override { return inner_->Count(); }

private:
  IPMatcherPtr inner_;
};

}  // namespace

Result<std::shared_ptr<const SuccinctDomainMatcher>> SuccinctDomainMatcher::New(
    const std::vector<Domain>& list) {
  auto m = std::shared_ptr<SuccinctDomainMatcher>(new SuccinctDomainMatcher());
  // Counts list entries, including those of unknown type that are skipped below.
  m->count_ = int64_t(list.size());
  trie::DomainTrie<trie::Empty> t;
  for (const auto& d : list) {
    switch (d.type) {
      case DomainType::Plain:
      case DomainType::Regex: {
        // Keywords and expressions are kept out of the trie, as matchers that are tried one by
        // one.
        auto sm = NewMatcher(d.type == DomainType::Plain ? MatcherKind::Substr : MatcherKind::Regex,
                             d.value);
        if (!sm) return Fail(sm.error());
        m->other_.push_back(*sm);
        break;
      }
      case DomainType::Domain:
        // The prefix is what sets a Domain entry apart from a Full one: baidu.com goes in as
        // "+.baidu.com" here, but unchanged as Full.
        if (auto r = t.Insert("+." + d.value, {}); !r) return Fail(r.error());
        break;
      case DomainType::Full:
        if (auto r = t.Insert(d.value, {}); !r) return Fail(r.error());
        break;
      default:
        break;  // an entry type this engine does not know is skipped
    }
  }
  // The set is made once, after the last insert; the trie itself is local and goes away on return.
  m->set_ = trie::NewDomainSet(t);
  return std::shared_ptr<const SuccinctDomainMatcher>(std::move(m));
}

bool SuccinctDomainMatcher::MatchDomain(std::string_view name) const {
  // One set lookup comes first, and the linear run over the other matchers happens only if it
  // misses. The name is used as given, with no lower-casing at this level.
  if (set_ && set_->Has(name)) return true;
  for (const auto& m : other_) {
    if (m->Match(name)) return true;
  }
  return false;
}

// Stricter than the succinct form: an entry of unknown type fails the whole list here instead of
// being skipped.
Result<std::shared_ptr<const MphDomainMatcher>> MphDomainMatcher::New(
    const std::vector<Domain>& list) {
  auto m = std::shared_ptr<MphDomainMatcher>(new MphDomainMatcher());
  m->count_ = int64_t(list.size());
  for (const auto& d : list) {
    MatcherKind kind;
    switch (d.type) {
      case DomainType::Plain: kind = MatcherKind::Substr; break;
      case DomainType::Regex: kind = MatcherKind::Regex; break;
      case DomainType::Domain: kind = MatcherKind::Domain; break;
      case DomainType::Full: kind = MatcherKind::Full; break;
      default: return Failf("unsupported domain type {}", DomainTypeText(d.type));
    }
    if (auto r = m->group_.AddPattern(d.value, kind); !r) return Fail(r.error());
  }
  // Must follow the last AddPattern and come before the matcher is shared, since it is handed out
  // as const.
  m->group_.Build();
  return std::shared_ptr<const MphDomainMatcher>(std::move(m));
}

bool MphDomainMatcher::MatchDomain(std::string_view name) const {
  // Host names are short: lower-case into a stack buffer, not a new string per query.
  char buf[256];
  // Names above 256 bytes do not fit the buffer and take the allocating path. Exactly 256 still
  // fits, because the view carries its length and needs no terminator.
  if (name.size() > sizeof buf) return !group_.Match(ToLower(name)).empty();
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Only ASCII capitals change ('A' is 65, 65 + 32 is 'a'); other bytes pass through whatever
    // the locale.
    buf[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  }
  return group_.MatchAny(std::string_view(buf, name.size()));
}

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& list) {
  auto m = SuccinctDomainMatcher::New(list);
  if (!m) return Fail(m.error());
  return DomainMatcherPtr(*m);
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& list) {
  auto m = MphDomainMatcher::New(list);
  if (!m) return Fail(m.error());
  return DomainMatcherPtr(*m);
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner) {
  return std::make_shared<NotDomainMatcher>(std::move(inner));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& list) {
  cidr::IpCidrSet set;
  for (const auto& c : list) {
    IpAddr ip;
    // The byte count alone decides the family: 4 for IPv4, 16 for IPv6.
    if (c.ip.size() == 4) {
      std::array<uint8_t, 4> b;
      std::copy(c.ip.begin(), c.ip.end(), b.begin());
      ip = IpAddr::V4(b);
    } else if (c.ip.size() == 16) {
      std::array<uint8_t, 16> b;
      std::copy(c.ip.begin(), c.ip.end(), b.begin());
      ip = IpAddr::V6(b);
    } else {
      std::string hex;
      // Two digits per byte keep the bad address readable: bytes 1, 2 and 255 print as 0102ff.
      for (auto x : c.ip) hex += fmt::format("{:02x}", x);
      return Failf("error when loading GeoIP: invalid IP: {}", hex);
    }
    // Anything over 128 becomes 129 before the cast, so 4294967295 cannot turn into -1. A prefix
    // from 33 to 128 on an IPv4 address is passed on unchanged.
    const int bits = c.prefix > 128 ? 129 : int(c.prefix);
    if (auto r = set.AddIpCidr(Prefix(ip, bits)); !r) {
      return Fail(Errorf("error when loading GeoIP: %w", r.error()));
    }
  }
  // Runs once all blocks are in and before the set is moved into the matcher.
  if (auto r = set.Merge(); !r) return Fail(r.error());
  // The count is the number of blocks in the list, taken apart from what merging does to the set.
  return IPMatcherPtr(std::make_shared<GeoIPMatcherImpl>(std::move(set), int64_t(list.size())));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner) {
  return std::make_shared<NotIPMatcher>(std::move(inner));
}

}  // namespace lunvo::component::geodata
