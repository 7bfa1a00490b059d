// Feeds arbitrary FEC parts to the error-correction decoder. The first byte picks the group
// shape (low nibble: 1-10 data shards, bits 4-5: 1-3 parity shards) and, with bit 6, builds the
// parts instead: the rest is a loss mask byte (bit i drops data datagram i of each group), then
// 16-bit length-prefixed data payloads, encoded as the sender encodes them. Whatever the decoder
// rebuilds must be a lost datagram's size-and-data part, zero-padded; and once a group keeps as
// many parts as it has data shards, every lost datagram of it comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/kcptun/fec.h"

using namespace lunvo::transport::kcptun;

namespace {

// The size-and-data part of a data datagram, as rebuilt (zero-padded to the longest shard).
bool matches(const std::vector<uint8_t>& rebuilt, const std::vector<uint8_t>& lost) {
  if (rebuilt.size() < lost.size() || !std::equal(lost.begin(), lost.end(), rebuilt.begin())) return false;
  for (size_t i = lost.size(); i < rebuilt.size(); ++i)
    if (rebuilt[i] != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int dataShards = data[0] % 16 % 10 + 1;
  const int parityShards = (data[0] >> 4) % 4 % 3 + 1;
  FecDecoder dec(dataShards, parityShards);
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (!(data[0] & 0x40)) {
    for (auto part : lunvo::common::base::testing::SplitPieces(rest)) {
      for (auto& r : dec.Decode(part)) {
        // A rebuilt part carries at least its size field's room and never more than the group's
        // longest shard, which came from this input.
        if (r.size() > size) std::abort();
      }
    }
    return 0;
  }
  if (rest.empty()) return 0;
  const uint8_t mask = rest[0];
  FecEncoder enc(dataShards, parityShards);
  std::vector<std::vector<uint8_t>> lost;
  std::vector<std::vector<uint8_t>> rebuilt;
  int inGroup = 0;
  size_t lostInGroup = 0;
  for (auto payload : lunvo::common::base::testing::SplitPieces(rest.subspan(1))) {
    std::vector<uint8_t> part(kFecHeaderSizePlus2 + payload.size());
    std::copy(payload.begin(), payload.end(), part.begin() + kFecHeaderSizePlus2);
    auto parity = enc.Encode(part);
    const bool drop = (mask >> (inGroup % 8)) & 1;
    if (drop) {
      lost.emplace_back(part.begin() + kFecHeaderSize, part.end());
      ++lostInGroup;
    } else {
      for (auto& r : dec.Decode(part)) rebuilt.push_back(std::move(r));
    }
    ++inGroup;
    if (parity.empty()) continue;
    // The group is complete: its parity parts go out (none lost) and it must be whole again.
    for (auto& p : parity) {
      for (auto& r : dec.Decode(p)) rebuilt.push_back(std::move(r));
    }
    if (lostInGroup > 0 && lostInGroup <= size_t(parityShards)) {
      if (rebuilt.size() != lost.size()) std::abort();
      for (size_t i = 0; i < lost.size(); ++i)
        if (!matches(rebuilt[i], lost[i])) std::abort();
    }
    if (lostInGroup > size_t(parityShards) && !rebuilt.empty()) std::abort();
    lost.clear();
    rebuilt.clear();
    inGroup = 0;
    lostInGroup = 0;
  }
  return 0;
}
