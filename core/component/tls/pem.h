#pragma once
// PEM blocks (RFC 7468 with the traditional "Key: value" headers), decoded strictly enough that
// "exactly one block and nothing after it" can be checked: Decode reports what follows a block.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lunvo::component::tls {

struct PemBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Bytes;  // decoded contents
};

// Finds the first well-formed block in data (text before it is skipped). On success rest is
// set to what follows the block's END line (after its line end); on failure rest is data.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest = nullptr);

// One block with 64-column base64 lines and a final line end.
std::string PemEncode(std::string_view type, std::string_view bytes);

// The engine's Base64 in PEM's form: standard alphabet, padding required, '\r' and '\n'
// skipped.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

}  // namespace lunvo::component::tls
