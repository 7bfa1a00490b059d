#pragma once
// Reader of the operating system's hosts file, with a five-second cache: a non-empty table is
// trusted for 5 s, then re-validated by the file's modification time and size; an empty one is
// re-validated on every lookup. All callers share one mutex.

#include <string>
#include <string_view>
#include <vector>

namespace lunvo::component::resolver::hosts {

// The address texts (canonical form, file order) the hosts file lists for name; empty when none.
std::vector<std::string> LookupStaticHost(std::string_view name);

// The file read: /etc/hosts unless replaced (tests). A new path is read at the next lookup.
std::string Path();
void SetPath(std::string path);

}  // namespace lunvo::component::resolver::hosts
