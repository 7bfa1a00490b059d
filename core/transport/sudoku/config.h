#pragma once
// The settings of a Sudoku client connection or server, their checks, and the shared seed both
// ends derive from the configured key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::sudoku {

class Table;
using TablePtr = std::shared_ptr<const Table>;

struct ProtocolConfig {
  std::string ServerAddress;  // "host:port" as the client dials it
  std::string Key;            // plain text or hexadecimal key material
  std::string AEADMethod;     // "aes-128-gcm", "chacha20-poly1305" or "none"
  TablePtr Table;             // the table when only one is used
  std::vector<TablePtr> Tables;  // candidates; when not empty they replace Table
  int64_t PaddingMin = 0;
  int64_t PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;
  int64_t HandshakeTimeoutSeconds = 0;  // 0: 5 seconds
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;

  // The first failed check. A key of blanks is refused like an empty one: its seed would be
  // the empty text, the same for every such server and known to anyone.
  [[nodiscard]] Result<void> Validate() const;
  // Validate, then the server and target addresses.
  [[nodiscard]] Result<void> ValidateClient() const;
};

// The table type in its normalised name, or the fixed error naming the four forms.
Result<std::string> NormalizeTableType(std::string_view type);

// The text a key stands for in the key schedule: a valid point given in hexadecimal is that point's lower-case
// encoding; a private key (32-byte scalar or 64-byte split key) gives its public point's;
// anything else is the trimmed text itself. Never fails.
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

// Trims ASCII white space on both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace lunvo::transport::sudoku
