#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lunvo::helper {

// Every request must carry the per-install token in this header. Only root and the installing
// user can read the token file, so a request relayed by anybody else's program (the core's
// proxy, a socat, a web page) cannot carry it.
inline constexpr std::string_view kTokenHeader = "X-Lunvo-Helper-Token";
inline constexpr std::string_view kTokenFileVariable = "LUNVO_HELPER_TOKEN_FILE";
inline constexpr std::string_view kDefaultTokenFile = "/var/lib/LunvoHelperService/token";
// 32 random bytes, in lower-case hex.
inline constexpr std::size_t kTokenLength = 64;

// LUNVO_HELPER_TOKEN_FILE, or the default path.
[[nodiscard]] std::filesystem::path TokenFilePath();

// Gives the token of `file`, first writing a fresh one when the file is missing, is not a
// regular file owned by `owner` (the installing user, or root) with mode 0600,
// or holds no valid token (then whoever could read it may know it). A group, even the user's
// primary one, may be shared ("users"): it gets nothing. The file's folder is created 0755 when missing; an
// existing folder that is not root's alone (owned by root, not writable by group or others) is
// refused. The file holds exactly the token, without a line end (one is tolerated on reading).
[[nodiscard]] std::expected<std::string, std::string> EnsureTokenFile(const std::filesystem::path& file,
                                                                     uid_t owner);

// Compares in time that depends on the lengths only, never on where the texts differ.
[[nodiscard]] bool TokenEquals(std::string_view given, std::string_view expected);

}  // namespace lunvo::helper
