/*
 * Builds the account data for a uid in two lookups: the passwd entry first, then the group list,
 * which needs the name and primary gid found there. Both retry with a larger buffer up to a limit,
 * and failures come back as text.
 */
#include "core_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lunvo::helper {

std::expected<CoreUser, std::string> ResolveCoreUser(uid_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1U << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    return std::unexpected("user " + std::to_string(uid) + " is unknown" +
                           (rc != 0 ? ": " + std::system_category().message(rc) : std::string()));
  }
  // The entry's strings point into buf, so name and home are copied while it still exists.
  CoreUser user{found->pw_uid, found->pw_gid, {}, found->pw_name, found->pw_dir};
  int count = 16;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) {
      count = static_cast<int>(groups.size()) * 2;  // no size given back: grow anyway
    }
    if (count > 65536) {
      return std::unexpected("user " + user.name + " has too many groups");
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  // On success count is the number of groups found: 16 slots with 3 groups shrink to 3.
  groups.resize(static_cast<std::size_t>(count));
  user.groups = std::move(groups);
  return user;
}

}  // namespace lunvo::helper
