// libFuzzer target: the binary rule-set reader (scripts/fuzz.sh), for both behaviours. The input
// is the compressed file as a provider receives it; whatever it accepts must answer lookups.
// The reader decodes as it decompresses and keeps only what a lookup reaches; it is checked
// against a reference that decompresses each array whole and reads it with the set readers:
// the same outcome, error text and count, the same answers, and the decode budget given back.
// The domain set it builds must also hold exactly the code the plain conversion (the test-only
// reference) makes of the whole arrays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "component/trie/domain_set_reference_test_util.h"
#include "rules/provider/strategy.h"

using namespace lunvo;
using namespace lunvo::rules::provider;

namespace {

uint64_t be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The arrays the reference decompresses whole stay below this; larger inputs are not compared.
constexpr uint64_t kReferenceLimit = 16 << 20;

struct Skip {};  // the reference would need more than kReferenceLimit

// One counted array appended whole to out: false when its count is not positive.
Result<bool> collectArray(ZstdStream& in, std::vector<uint8_t>& out, uint64_t itemSize, bool& tooLarge) {
  if (auto r = in.Append(out, 8); !r) return Fail(r.error());
  const auto count = static_cast<int64_t>(be64(std::span<const uint8_t>(out).last(8)));
  if (count < 1) return false;
  if (static_cast<uint64_t>(count) > in.Left() / itemSize) return Fail(ErrDecompressedTooLarge());
  if (static_cast<uint64_t>(count) * itemSize > kReferenceLimit) {
    tooLarge = true;
    return false;
  }
  if (auto r = in.Append(out, static_cast<uint64_t>(count) * itemSize); !r) return Fail(r.error());
  return true;
}

Error endIsLength(const Error& e) {
  if (e.Is(errors::EOF_()) || e.Is(errors::UnexpectedEOF())) return ErrLengthInvalid();
  return e;
}

struct Reference {
  std::optional<Error> err;
  int64_t count = 0;
  component::trie::DomainSetPtr domains;
  std::vector<uint8_t> domainCode;  // the plain conversion of the whole arrays
  std::shared_ptr<component::cidr::IpCidrSet> ips;
};

// The set read from the whole decompressed arrays; nothing when too large to compare.
std::optional<Reference> reference(std::span<const uint8_t> content, bool domain) {
  Reference ref;
  auto fail = [&ref](const Error& e) {
    ref.err = e;
    return std::optional<Reference>(ref);
  };
  auto in = ZstdStream::Open(content);
  if (!in) return fail(in.error());
  ZstdStream& s = **in;
  uint8_t head[21];
  if (auto r = s.ReadFull(std::span<uint8_t>(head, 4)); !r) return fail(r.error());
  if (head[0] != 'U' || head[1] != 'R' || head[2] != 'S' || head[3] != 1) return fail(ErrInvalidMagic());
  if (auto r = s.ReadFull(std::span<uint8_t>(head + 4, 1)); !r) return fail(r.error());
  if (head[4] != (domain ? 0 : 1)) return fail(ErrInvalidBehavior());
  if (auto r = s.ReadFull(std::span<uint8_t>(head + 5, 16)); !r) return fail(r.error());
  ref.count = static_cast<int64_t>(be64(std::span<const uint8_t>(head + 5, 8)));
  const auto extra = static_cast<int64_t>(be64(std::span<const uint8_t>(head + 13, 8)));
  if (extra < 0) return fail(ErrLengthInvalid());
  if (auto r = s.Skip(static_cast<uint64_t>(extra)); !r) return fail(r.error());
  std::vector<uint8_t> bytes;
  if (auto r = s.Append(bytes, 1); !r) return fail(r.error());
  bool tooLarge = false;
  if (bytes[0] == 1) {
    for (uint64_t itemSize : domain ? std::vector<uint64_t>{8, 8, 1} : std::vector<uint64_t>{32}) {
      auto more = collectArray(s, bytes, itemSize, tooLarge);
      if (tooLarge) return std::nullopt;
      if (!more) return fail(more.error());
      if (!*more) break;
    }
  }
  std::span<const uint8_t> view(bytes);
  if (domain) {
    auto louds = component::trie::ReadLoudsSetBin(view);
    if (!louds) return fail(endIsLength(louds.error()));
    ref.domains = component::trie::DomainSet::FromLouds(**louds);
    ref.domainCode = component::trie::testutil::ReferenceCode(**louds);
  } else {
    auto set = component::cidr::ReadIpCidrSet(view);
    if (!set) return fail(endIsLength(set.error()));
    ref.ips = *set;
  }
  return ref;
}

void check(bool ok, const Result<void>& got, const std::optional<Reference>& want) {
  if (!ok) std::abort();
  if (!want) return;
  if (got.has_value() == want->err.has_value()) std::abort();
  if (!got && got.error().message() != want->err->message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  DecodeBudget budget(DecodeBudget::kProcessBytes);
  DomainStrategy domains;
  auto gotDomains = ReadUrs(in, domains, budget);
  auto refDomains = reference(in, true);
  check(budget.InUse() == 0, gotDomains, refDomains);
  if (gotDomains) {
    std::vector<std::string> hosts{"example.com", "a.b.c", "", "x", "a", "ab", "a.a", "*.a"};
    // Names made of the input's own bytes reach into whatever set it holds.
    for (size_t at = 0; at + 4 <= size && hosts.size() < 24; at += 1 + size / 16) {
      hosts.emplace_back(reinterpret_cast<const char*>(data + at), std::min<size_t>(12, size - at));
    }
    constant::Metadata m;
    for (const auto& host : hosts) {
      m.Host = host;
      const bool got = domains.Match(m, {});
      if (refDomains && got != refDomains->domains->Has(host)) std::abort();
    }
    if (refDomains && domains.Count() != refDomains->count) std::abort();
    if (refDomains && domains.Set()) {
      const auto code = domains.Set()->Code();
      const auto& want = refDomains->domainCode;
      if (!std::equal(code.begin(), code.end(), want.begin(), want.end())) std::abort();
    }
  }
  IpCidrStrategy ips;
  auto gotIps = ReadUrs(in, ips, budget);
  auto refIps = reference(in, false);
  check(budget.InUse() == 0, gotIps, refIps);
  if (gotIps) {
    constant::Metadata m;
    for (const char* addr : {"10.0.0.1", "::1", "255.255.255.255", "ffff::"}) {
      m.DstIP = *IpAddr::Parse(addr);
      (void)ips.Match(m, {});
    }
    if (refIps && (ips.Count() != refIps->count || ips.ToIpCidr()->Ranges() != refIps->ips->Ranges())) std::abort();
  }
  return 0;
}
