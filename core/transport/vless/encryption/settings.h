#pragma once
// The option texts of the VLESS encryption layer and the padding that shapes its handshake
// messages.
//
// Client ("encryption"): mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>.<parts>
// Server ("decryption"): mlkem768x25519plus.<native|xorpub|random>.<N|A-B>[s].<parts>
// A part of 20 or more characters is a key in unpadded URL-safe Base64 (client: a 32-byte X25519
// public key or a 1184-byte ML-KEM-768 encapsulation key; server: a 32-byte X25519 private key or
// the 64-byte seed of an ML-KEM-768 decapsulation key); shorter parts are the padding settings,
// joined again with ".". The empty text and "none" mean no layer.
//
// The texts hold keys, the server's private: every error that shows a text shows it with each key
// part replaced by its length.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::vless::encryption {

enum class XorMode : uint32_t { Native = 0, Xorpub = 1, Random = 2 };

// (P, A, B): with a chance of P percent a value from A to B (bytes for a length, milliseconds
// for a gap), else 0.
struct PaddingTriple {
  int64_t P = 0, A = 0, B = 0;
  bool operator==(const PaddingTriple&) const = default;
};

// Parts alternate: a length triple, a gap triple, a length triple... The first length must have
// P >= 100 and A, B >= 35; the largest lengths may add up to 65553 at most. Appends to the lists.
[[nodiscard]] Result<void> ParsePadding(std::string_view text, std::vector<PaddingTriple>& lens,
                                        std::vector<PaddingTriple>& gaps);

// One handshake message's padding: its total length, the chunk lengths in order and the pause
// after each chunk that has one. Empty lists take the defaults (100,111,1111), (50,0,3333) and
// the gap (75,0,111).
struct Padding {
  int64_t total = 0;
  std::vector<int64_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
Padding CreatPadding(const std::vector<PaddingTriple>& lens, const std::vector<PaddingTriple>& gaps);

// a when a == b; else the smaller bound plus a uniform draw from 0 to the difference minus 1 (the
// larger bound never occurs). Not for secrets.
int64_t randBetween(int64_t a, int64_t b);

struct ClientText {
  XorMode mode = XorMode::Native;
  bool zeroRTT = false;
  std::vector<std::string> keys;  // decoded: 32 or 1184 bytes each
  std::string padding;
};
struct ServerText {
  XorMode mode = XorMode::Native;
  int64_t secondsFrom = 0, secondsTo = 0;
  std::vector<std::string> keys;  // decoded: 32 or 64 bytes each
  std::string padding;
};

// nullopt for the empty text and "none"; "invaild vless encryption value: %s" for any text
// outside the grammar.
[[nodiscard]] Result<std::optional<ClientText>> ParseClientText(std::string_view text);
// The same for the server; "invaild vless decryption value: %s".
[[nodiscard]] Result<std::optional<ServerText>> ParseServerText(std::string_view text);

// text with every part at index 3 or later that has 20 or more characters (a key) replaced by
// its length in characters.
std::string RedactKeys(std::string_view text);

}  // namespace lunvo::transport::vless::encryption
