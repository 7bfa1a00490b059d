/*
 * Checks connection settings and turns the configured key into the seed text. The checks run in a
 * fixed order and stop at the first one that fails, so the order decides which message a config
 * with several mistakes gets. Modes and the path root are judged on trimmed copies; the fields
 * themselves stay as given, blanks and case included, and code that reads them later has to allow
 * for that.
 */
#include "transport/sudoku/config.h"

#include <fmt/format.h>

#include "common/base/strings.h"
#include "common/utils/hex.h"
#include "transport/sudoku/edwards.h"
#include "transport/sudoku/mode.h"

namespace lunvo::transport::sudoku {

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

namespace {

bool pathRootByteOk(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A byte as a quoted character literal: 'a', '.', '\'' or '\x01'.
std::string quoteChar(char c) {
  // Plain char may be signed, and a byte such as 0xff would then be formatted as a negative number
  // instead of '\xff'.
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

Result<void> ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Fail("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < Tables.size(); ++i) {
    if (!Tables[i]) return Failf("tables[{}] cannot be nil", i);
  }
  if (TrimSpace(Key).empty()) return Fail("key cannot be empty");
  // Compared exactly, without the trimming and lower-casing the modes below get: "AES-128-GCM" is
  // refused.
  if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none") {
    return Failf("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod);
  }
  if (PaddingMin < 0 || PaddingMin > 100) return Failf("padding-min must be between 0 and 100, got {}", PaddingMin);
  if (PaddingMax < 0 || PaddingMax > 100) return Failf("padding-max must be between 0 and 100, got {}", PaddingMax);
  if (PaddingMax < PaddingMin) {
    return Failf("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin);
  }
  if (HandshakeTimeoutSeconds < 0) return Failf("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds);
  const std::string mode = AsciiLower(TrimSpace(HTTPMaskMode));
  if (mode != "" && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws") {
    return Failf("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode);
  }
  if (std::string_view root = TrimSpace(HTTPMaskPathRoot); !root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // "/api/" has become "api" here and passes; "//" has become empty and "/a/b/" still has its
    // inner slash, so both are refused.
    if (root.empty() || root.find('/') != std::string_view::npos) {
      return Fail("invalid http-mask-path-root: must be a single path segment");
    }
    for (char c : root) {
      if (!pathRootByteOk(c)) return Failf("invalid http-mask-path-root: contains invalid character {}", quoteChar(c));
    }
  }
  const std::string mux = AsciiLower(TrimSpace(HTTPMaskMultiplex));
  if (mux != "" && mux != "off" && mux != "auto" && mux != "on") {
    return Failf("invalid http-mask-multiplex: {}, must be one of: off, auto, on", HTTPMaskMultiplex);
  }
  return {};
}

Result<void> ProtocolConfig::ValidateClient() const {
  if (auto v = Validate(); !v) return v;
  if (ServerAddress.empty()) return Fail("server address cannot be empty");
  if (TargetAddress.empty()) return Fail("target address cannot be empty");
  return {};
}

Result<std::string> NormalizeTableType(std::string_view type) {
  auto n = NormalizeASCIIMode(type);
  if (!n) return Fail("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  return n;
}

std::string ClientAEADSeed(std::string_view key) {
  const std::string_view k = TrimSpace(key);
  if (k.empty()) return {};
  auto raw = common::utils::HexDecode(k);
  if (!raw) return std::string(k);
  if (raw->size() == 32) {
    // Must come before the scalar reading, since 32 bytes can fit both: the scalar 1 is also the
    // encoding of the neutral point, and ends that chose differently would get different seeds.
    // Encoding the point again brings upper-case hex to the same lower-case text.
    if (auto p = DecodePoint(*raw)) return EncodePoint(*p);
  }
  if (raw->size() == 32 || raw->size() == 64) {
    // Reached by 64-byte split keys and by 32 bytes that are no point; a value refused here too
    // falls through to the plain text.
    if (auto p = RecoverPublicKey(k)) return EncodePoint(*p);
  }
  return std::string(k);
}

// The point form is tried first there too, so one rule serves both ends.
std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

}  // namespace lunvo::transport::sudoku
