#pragma once
// HTTP/3 error codes that the wire pieces report, carried by their errors so the layer that
// owns the stream or connection can abort it with the right code.
#include <cstdint>
#include <optional>
#include <string>

#include "common/base/error.h"

namespace lunvo::component::h3 {

inline constexpr uint64_t kH3FrameUnexpected = 0x105;
inline constexpr uint64_t kH3FrameError = 0x106;
inline constexpr uint64_t kH3StreamCreationError = 0x103;
inline constexpr uint64_t kH3SettingsError = 0x109;
inline constexpr uint64_t kH3MissingSettings = 0x10a;
inline constexpr uint64_t kH3DatagramError = 0x33;

// An error with text and the HTTP/3 code to close with, wrapping cause when given.
Error H3Error(std::string text, uint64_t code, Error cause = {});
// The code of the first error in the chain made by H3Error; nothing when there is none.
std::optional<uint64_t> H3ErrorCode(const Error& e);

}  // namespace lunvo::component::h3
