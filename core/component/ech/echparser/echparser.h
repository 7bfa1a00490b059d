#pragma once
// The ECHConfigList wire format: the public keys and names a server publishes for Encrypted
// Client Hello. Entries of versions other than 0xFE0D are skipped; every field of an entry is
// read inside the length the entry declares.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::component::ech::echparser {

inline constexpr uint16_t kVersionDraft13 = 0xFE0D;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
};

struct ECHConfig {
  std::vector<uint8_t> Raw;  // the whole entry: header and declared contents
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// The error of a field that cannot be read: "tls: malformed ECHConfig, invalid <field> field",
// or "tls: malformed ECHConfig" for an empty field name. IsEchConfigErr recognises it.
Error EchConfigErr(std::string_view field);
bool IsEchConfigErr(const Error& err);

// "tls: malformed ECHConfigList" when shorter than 2 bytes or when the length field is not the
// size that follows; "tls: malformed ECHConfig" when fewer than 4 bytes are left for an entry.
[[nodiscard]] Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

struct ParsedECHConfig {
  bool Skip = false;  // a version this parser does not read; Config is empty then
  ECHConfig Config;
};
// Parses the entry at the start of data (more entries may follow).
[[nodiscard]] Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data);

}  // namespace lunvo::component::ech::echparser
