#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lunvo::helper {

// The name of the core executable, which must sit beside the helper's own executable.
inline constexpr std::string_view kCoreFileName = "LunvoCore";

// The core path this helper accepts: "LunvoCore" in the folder of the helper's own executable
// (found through /proc/self/exe), canonicalised.
[[nodiscard]] std::expected<std::filesystem::path, std::string> CorePathBesideSelf();

// The start route's checks, before anything is stopped or started. Each returns the reason of
// a refusal.
//
// `requested` must name `expected` exactly once both are made absolute and canonical (symbolic
// links resolved as far as the path exists).
[[nodiscard]] std::expected<void, std::string> CheckCorePath(std::string_view requested,
                                                             const std::filesystem::path& expected);
// `arg` must be the absolute path of a Unix socket (not a link to one) owned by `peer_uid`: the
// core connects to it and checks that its peer is the user it runs for. A TCP port is refused,
// since any local user could listen on one.
[[nodiscard]] std::expected<void, std::string> CheckCoreArg(std::string_view arg, uid_t peer_uid);

// The system's message for an errno value followed by " (os error N)".
[[nodiscard]] std::string OsErrorText(int err);

}  // namespace lunvo::helper
