#pragma once
// The HTTP/3 control stream's start: the stream type 0x00, then a SETTINGS frame (type 0x04)
// whose payload is identifier and value pairs, both variable-length integers. Later frames
// (GOAWAY, MAX_PUSH_ID, extensions) are handed on as they come.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/error.h"
#include "component/h3/capsule.h"

namespace lunvo::component::h3 {

inline constexpr uint64_t kStreamTypeControl = 0x00;
inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameSettings = 0x04;

inline constexpr uint64_t kSettingsEnableConnectProtocol = 0x08;
inline constexpr uint64_t kSettingsH3Datagram = 0x33;

// Control frames are a few bytes; a longer one is refused rather than buffered.
inline constexpr size_t kMaxControlFrame = 16384;

struct Setting {
  uint64_t id = 0;
  uint64_t value = 0;
  friend bool operator==(const Setting&, const Setting&) = default;
};

class Settings {
public:
  Settings() = default;
  explicit Settings(std::vector<Setting> entries) : entries_(std::move(entries)) {}

  const std::vector<Setting>& Entries() const { return entries_; }
  std::optional<uint64_t> Get(uint64_t id) const;
  // The boolean settings (datagrams, extended CONNECT) are on only with the value 1.
  bool Enabled(uint64_t id) const { return Get(id) == uint64_t{1}; }

private:
  std::vector<Setting> entries_;  // in the order they travel
};

// The SETTINGS frame, header included, in the order given.
std::vector<uint8_t> EncodeSettingsFrame(std::span<const Setting> settings);
// What a control stream starts with: the stream type and the SETTINGS frame.
std::vector<uint8_t> EncodeControlStreamStart(std::span<const Setting> settings);

// A SETTINGS frame's payload. H3_SETTINGS_ERROR: an identifier sent twice, one of the
// identifiers HTTP/2 had (0x00, 0x02 to 0x05), a datagram or extended-CONNECT value other than 0
// or 1. H3_FRAME_ERROR: a payload that ends inside a pair. Unknown identifiers are kept.
Result<Settings> ParseSettings(std::span<const uint8_t> payload);

// Reads a peer's control stream from its first byte, in pieces of any size. Any error is final
// and carries the code the connection is to close with (H3ErrorCode).
class ControlStreamReader {
public:
  void Feed(std::span<const uint8_t> bytes);
  // The next frame after the stream type; the first must be SETTINGS (decoded into Peer()),
  // and no DATA, HEADERS or second SETTINGS frame may follow. Nothing while more bytes are
  // needed.
  Result<std::optional<Capsule>> Next();
  // The peer's settings, once their frame has been read.
  const std::optional<Settings>& Peer() const { return settings_; }

private:
  Result<std::optional<Capsule>> fail(Error e);

  CapsuleReader frames_{kMaxControlFrame};
  bool typeRead_ = false;
  std::vector<uint8_t> typeBuf_;
  std::optional<Settings> settings_;
  Error failed_;
};

}  // namespace lunvo::component::h3
