#pragma once
// The records the cache file keeps as MessagePack: a map keyed by the field names, fields in
// declaration order, none left out. Times use the timestamp extension (type -1) in the
// shortest of its 32-, 64- and 96-bit forms.
//
// Decoding fills the record in place, field by field, and stops at the first fault: the fields
// decoded before it keep their values. Keys the record does not know are skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/utils/hash.h"

namespace lunvo::component::cachefile {

// What the content fetcher remembers of a download: the content's MD5, the response's ETag
// and when it stored the pair.
struct EtagWithHash {
  common::utils::HashType Hash;
  std::string ETag;
  WallTime Time{};
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

// One blob of the REST storage and when it was stored. Absent data is written as nil.
struct StorageData {
  std::optional<std::vector<uint8_t>> Data;
  WallTime Time{};
  friend bool operator==(const StorageData&, const StorageData&) = default;
};

// The in-memory pair used while choosing storage entries to evict.
struct storageEntry {
  std::string Key;
  StorageData Data;
};

std::string EncodeEtagWithHash(const EtagWithHash& record);
// "Hash" must be exactly 16 bytes ("invalid hash length").
[[nodiscard]] Result<void> DecodeEtagWithHash(std::string_view bytes, EtagWithHash& record);

std::string EncodeStorageData(const StorageData& record);
[[nodiscard]] Result<void> DecodeStorageData(std::string_view bytes, StorageData& record);

// The timestamp extension alone (header included), exposed for the format tests.
std::string EncodeTimestamp(WallTime t);
[[nodiscard]] Result<WallTime> DecodeTimestamp(std::string_view bytes);

}  // namespace lunvo::component::cachefile
