#pragma once
// Forward error correction of KCP datagrams: every group of DataShards data datagrams is followed
// by ParityShards parity datagrams computed with a systematic Reed-Solomon code over GF(2^8)
// (polynomial 0x11d, generator 2; the encoding matrix is a Vandermonde matrix normalised so that
// its top square is the identity). The FEC part of a datagram is:
//   data:   seqid u32 | 0xf1 u16 | size u16 (of size and data) | data
//   parity: seqid u32 | 0xf2 u16 | parity bytes over the data shards' size-and-data parts,
//           zero-padded to the longest
// all little-endian. Sequence ids run through data and parity alike and wrap at a multiple of
// the group size.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace lunvo::transport::kcptun {

inline constexpr uint16_t kFecTypeData = 0xf1, kFecTypeParity = 0xf2;
inline constexpr size_t kFecHeaderSize = 6, kFecHeaderSizePlus2 = 8;

class ReedSolomon {
public:
  ReedSolomon(int dataShards, int parityShards);
  // parity[i] (each as long as the longest data shard) from the data shards (shorter ones count
  // as zero-padded).
  void Encode(const std::vector<std::span<const uint8_t>>& data, std::vector<std::vector<uint8_t>>& parity) const;
  // Fills the missing data shards (empty optionals) of shards (data then parity, all present
  // ones of one length) when at least DataShards are present. False when too few are.
  bool ReconstructData(std::vector<std::optional<std::vector<uint8_t>>>& shards) const;

private:
  int data_, parity_;
  std::vector<std::vector<uint8_t>> matrix_;  // total x data
};

// Builds the FEC parts of outgoing datagrams.
class FecEncoder {
public:
  FecEncoder(int dataShards, int parityShards);
  // Writes the data header into the first kFecHeaderSizePlus2 bytes of part (reserved by the
  // caller, data after them) and, when this datagram completes a group, gives the FEC parts of
  // the group's parity datagrams.
  std::vector<std::vector<uint8_t>> Encode(std::span<uint8_t> part);

private:
  int data_;
  uint32_t next_ = 0, paws_;
  ReedSolomon rs_;
  std::vector<std::vector<uint8_t>> cache_;  // size-and-data parts of this group
};

// Collects incoming FEC parts by group and rebuilds lost data datagrams from parity.
class FecDecoder {
public:
  FecDecoder(int dataShards, int parityShards);
  // Takes one FEC part (header included); gives the size-and-data parts it let us rebuild.
  // Malformed parts are ignored.
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> part);

private:
  struct Group {
    std::vector<std::optional<std::vector<uint8_t>>> shards;
    int count = 0;
    bool done = false;
  };
  int data_, parity_;
  ReedSolomon rs_;
  std::map<uint32_t, Group> groups_;  // by first seqid of the group
};

}  // namespace lunvo::transport::kcptun
