/*
 * Builds the opening bytes of a control stream and reads a peer's. Feed strips the stream type and
 * passes what follows to frames_; Next pulls whole frames from there, decodes the first through
 * ParseSettings and then screens the types of later ones. A filled settings_ marks that the first
 * frame is past. Errors met by Feed or Next are kept in failed_, after which Feed ignores input
 * and Next repeats the error.
 */
#include "component/h3/settings.h"

#include <algorithm>

#include "component/h3/error_code.h"
#include "component/h3/varint.h"

namespace lunvo::component::h3 {

std::optional<uint64_t> Settings::Get(uint64_t id) const {
  for (const auto& s : entries_) {
    if (s.id == id) return s.value;
  }
  return std::nullopt;
}

std::vector<uint8_t> EncodeSettingsFrame(std::span<const Setting> settings) {
  std::vector<uint8_t> payload;
  for (const auto& s : settings) {
    AppendVarint(payload, s.id);
    AppendVarint(payload, s.value);
  }
  // Datagrams and extended CONNECT both set to 1 give the payload 33 01 08 01, so the frame is 04
  // 04 33 01 08 01.
  return EncodeCapsule(kFrameSettings, payload);
}

std::vector<uint8_t> EncodeControlStreamStart(std::span<const Setting> settings) {
  std::vector<uint8_t> out;
  AppendVarint(out, kStreamTypeControl);
  auto frame = EncodeSettingsFrame(settings);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Result<Settings> ParseSettings(std::span<const uint8_t> payload) {
  std::vector<Setting> entries;
  size_t pos = 0;
  // An empty payload is valid and gives settings without entries.
  while (pos < payload.size()) {
    size_t idLen = 0, valueLen = 0;
    auto id = ReadVarint(payload.subspan(pos), &idLen);
    // A cut-off identifier leaves value empty too, so the one check below covers both halves of
    // the pair.
    auto value = id ? ReadVarint(payload.subspan(pos + idLen), &valueLen) : std::nullopt;
    if (!value) return std::unexpected(H3Error("SETTINGS frame ends inside a setting", kH3FrameError));
    pos += idLen + valueLen;
    // 0x01 and 0x06 pass, since HTTP/3 gives those identifiers meanings of its own.
    if (*id == 0x00 || (*id >= 0x02 && *id <= 0x05)) {
      return std::unexpected(H3Error(fmt::format("SETTINGS carries the HTTP/2 identifier {:#x}", *id), kH3SettingsError));
    }
    // Get returns the first match, so refusing repeats keeps its answer unambiguous for parsed
    // settings.
    if (std::any_of(entries.begin(), entries.end(), [&](const Setting& s) { return s.id == *id; })) {
      return std::unexpected(H3Error(fmt::format("SETTINGS carries {:#x} twice", *id), kH3SettingsError));
    }
    if ((*id == kSettingsH3Datagram || *id == kSettingsEnableConnectProtocol) && *value > 1) {
      return std::unexpected(
          H3Error(fmt::format("SETTINGS value {} of {:#x} is neither 0 nor 1", *value, *id), kH3SettingsError));
    }
    entries.push_back({*id, *value});
  }
  return Settings(std::move(entries));
}

Result<std::optional<Capsule>> ControlStreamReader::fail(Error e) {
  failed_ = std::move(e);
  return std::unexpected(failed_);
}

void ControlStreamReader::Feed(std::span<const uint8_t> bytes) {
  if (failed_) return;
  if (!typeRead_) {
    // The stream type comes before the frames; at most eight bytes are held for it.
    while (!bytes.empty() && !typeRead_) {
      // Going byte by byte makes the type complete exactly at its last byte, so the rest of the
      // piece is still in bytes for frames_. The longer spelling 40 00 is also read as type 0.
      typeBuf_.push_back(bytes.front());
      bytes = bytes.subspan(1);
      size_t used = 0;
      if (auto type = ReadVarint(typeBuf_, &used)) {
        typeRead_ = true;
        if (*type != kStreamTypeControl) {
          failed_ = H3Error(fmt::format("stream type {:#x} is not a control stream", *type), kH3StreamCreationError);
          return;
        }
      }
    }
  }
  frames_.Feed(bytes);
}

Result<std::optional<Capsule>> ControlStreamReader::Next() {
  if (failed_) return std::unexpected(failed_);
  auto frame = frames_.Next();
  // The reader's own error carries no HTTP/3 code, so it is wrapped in one that does and kept as
  // the cause.
  if (!frame) return fail(H3Error("control stream: " + frame.error().message(), kH3FrameError, frame.error()));
  if (!*frame) return std::nullopt;
  const uint64_t type = (*frame)->type;
  if (!settings_) {
    // Tested ahead of the forbidden types below, so a stream that opens with DATA reports missing
    // settings, not an unexpected frame.
    if (type != kFrameSettings) {
      return fail(H3Error(fmt::format("control stream starts with frame {:#x}, not SETTINGS", type), kH3MissingSettings));
    }
    auto parsed = ParseSettings((*frame)->value);
    // Passed on unwrapped, as ParseSettings has already chosen between the frame and settings
    // codes.
    if (!parsed) return fail(parsed.error());
    settings_ = std::move(*parsed);
    // The caller gets the raw SETTINGS frame as well; parsing only viewed its value.
    return frame;
  }
  if (type == kFrameSettings || type == kFrameData || type == kFrameHeaders) {
    return fail(H3Error(fmt::format("frame {:#x} on the control stream", type), kH3FrameUnexpected));
  }
  return frame;
}

}  // namespace lunvo::component::h3
