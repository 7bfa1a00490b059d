#pragma once
// Fixed values of the Sudoku wire format that both ends must share. The ones marked "our
// choice" are not fixed by any other peer: client and server take them from here and nowhere
// else.

#include <cstdint>
#include <string_view>

namespace lunvo::transport::sudoku {

// Label that starts the input of a table hint (SHA-256 over label, key, type and patterns).
inline constexpr std::string_view kTableHintLabel = "sudoku-table-hint";

// Label in front of the key text when the HTTP mask derives its request-token key (SHA-256 over
// label and key); 24 ASCII bytes. Our choice.
inline constexpr std::string_view kHTTPMaskAuthLabel = "sudoku-http-mask-auth-v1";
static_assert(kHTTPMaskAuthLabel.size() == 24);

// Label of the per-epoch record key (HMAC-SHA256 keyed with the base key); 14 bytes.
// Our choice.
inline constexpr std::string_view kEpochKeyLabel = "sudoku-epoch-1";
static_assert(kEpochKeyLabel.size() == 14);

// HKDF-Expand labels of the pre-shared (14 bytes) and session (18 bytes) record-layer bases.
// Our choice.
inline constexpr std::string_view kPskC2sLabel = "sudoku-psk-c2s";
inline constexpr std::string_view kPskS2cLabel = "sudoku-psk-s2c";
inline constexpr std::string_view kSessionC2sLabel = "sudoku-session-c2s";
inline constexpr std::string_view kSessionS2cLabel = "sudoku-session-s2c";
static_assert(kPskC2sLabel.size() == 14 && kPskS2cLabel.size() == 14);
static_assert(kSessionC2sLabel.size() == 18 && kSessionS2cLabel.size() == 18);

// Record layer.
inline constexpr uint64_t kEpochRotateBytes = 32ull << 20;  // payload per epoch
inline constexpr uint32_t kMaxEpochStep = 8;                 // largest accepted epoch step
inline constexpr size_t kMinBaseKeySize = 32;
inline constexpr size_t kRecordHeaderSize = 12;  // epoch (4) + sequence (8): nonce and AD
inline constexpr size_t kRecordMaxLength = 65535;

// KIP control messages.
inline constexpr std::string_view kKipMagic = "kip";
inline constexpr size_t kKipHeaderSize = 6;
inline constexpr uint32_t kKipFeatures = 0x17;

// Stream multiplexer. The protocol has no window, so what a peer may make us hold is bounded
// here: unread data per stream and per session, and opens not yet accepted. Our choice.
inline constexpr size_t kMuxMaxStreamBuffered = 4u << 20;
inline constexpr size_t kMuxMaxSessionBuffered = 32u << 20;
inline constexpr size_t kMuxMaxPendingOpens = 256;
// Reasons of the resets sent when a cap is reached. Our choice.
inline constexpr std::string_view kMuxResetStreamBuffer = "stream receive buffer full";
inline constexpr std::string_view kMuxResetSessionBuffer = "session receive buffer full";
inline constexpr std::string_view kMuxResetPendingOpens = "too many pending streams";

}  // namespace lunvo::transport::sudoku

namespace lunvo::transport::sudoku {

// Handshakes.
inline constexpr int64_t kHelloMaxSkewSeconds = 60;     // either way, whole seconds
inline constexpr int64_t kDefaultHandshakeSeconds = 5;  // HandshakeTimeoutSeconds of 0
inline constexpr size_t kHandshakeBufferSize = 4096;    // the server's read-ahead while probing
inline constexpr size_t kProbeReadSize = 4096;          // bytes read per probing round
inline constexpr size_t kProbeMaxBytes = 65536;         // a client that says nothing valid by then is cut off
inline constexpr size_t kMaxTableCandidates = 255;

}  // namespace lunvo::transport::sudoku
