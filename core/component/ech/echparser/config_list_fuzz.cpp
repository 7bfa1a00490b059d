// Feeds arbitrary bytes to the ECHConfigList reader, both as they are and behind the list
// length they would need (so the entries themselves are reached). Every entry it gives must
// re-encode, field by field, to the front of the bytes it kept, and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/ech/echparser/echparser.h"

using namespace lunvo::component::ech::echparser;

namespace {

void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void append(std::vector<uint8_t>& b, const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }

std::vector<uint8_t> encode(const ECHConfig& c) {
  std::vector<uint8_t> b;
  put16(b, c.Version);
  put16(b, c.Length);
  b.push_back(c.ConfigID);
  put16(b, c.KemID);
  put16(b, c.PublicKey.size());
  append(b, c.PublicKey);
  put16(b, c.SymmetricCipherSuite.size() * 4);
  for (const auto& s : c.SymmetricCipherSuite) {
    put16(b, s.KDFID);
    put16(b, s.AEADID);
  }
  b.push_back(c.MaxNameLength);
  b.push_back(uint8_t(c.PublicName.size()));
  append(b, c.PublicName);
  size_t ext = 0;
  for (const auto& e : c.Extensions) ext += 4 + e.Data.size();
  put16(b, ext);
  for (const auto& e : c.Extensions) {
    put16(b, e.Type);
    put16(b, e.Data.size());
    append(b, e.Data);
  }
  return b;
}

void check(const std::vector<ECHConfig>& configs) {
  for (const auto& c : configs) {
    if (c.Version != kVersionDraft13 || c.Raw.size() != size_t{c.Length} + 4) std::abort();
    const auto enc = encode(c);
    if (enc.size() > c.Raw.size() || !std::equal(enc.begin(), enc.end(), c.Raw.begin())) std::abort();
    auto again = ParseECHConfig(c.Raw);
    if (!again || again->Skip || encode(again->Config) != enc) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto r = ParseECHConfigList(in)) check(*r);
  if (size <= 0xffff) {
    std::vector<uint8_t> list;
    put16(list, size);
    list.insert(list.end(), data, data + size);
    if (auto r = ParseECHConfigList(list)) check(*r);
  }
  (void)ParseECHConfig(in);
  return 0;
}
