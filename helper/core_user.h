#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace lunvo::helper {

// The account a core runs as: the user who installed the helper. Looked up before each start,
// in the helper itself, so that the child between fork and exec only applies it.
struct CoreUser {
  uid_t uid = 0;
  gid_t gid = 0;               // primary group
  std::vector<gid_t> groups;   // supplementary groups, the primary one included
  std::string name;
  std::string home;
};

// The passwd entry and group list of `uid`. Fails with a text when the user is unknown.
[[nodiscard]] std::expected<CoreUser, std::string> ResolveCoreUser(uid_t uid);

}  // namespace lunvo::helper
