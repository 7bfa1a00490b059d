#pragma once
// Reader of the operating system's hosts file, with a five-second cache: a non-empty table is
// trusted for 5 s, then re-validated by the file's modification time and size; an empty one is
// re-validated on every lookup. All callers share one mutex, which is never held across file
// I/O. A lookup that finds the table due reads the file itself: coroutines first await
// Revalidate, which does that work on the blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include "common/base/async.h"

namespace lunvo::component::resolver::hosts {

// The address texts (canonical form, file order) the hosts file lists for name; empty when none.
std::vector<std::string> LookupStaticHost(std::string_view name);
// Whether the next lookup would look at the file.
bool Due();
// Brings the table up to date on the blocking pool when it is due (at once otherwise), so that
// the lookups after it answer from memory.
Task<void> Revalidate();

// The file read: /etc/hosts unless replaced (tests). A new path is read at the next lookup.
std::string Path();
void SetPath(std::string path);

}  // namespace lunvo::component::resolver::hosts
