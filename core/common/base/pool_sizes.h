#pragma once
// The sizes of a runtime's pools, named once: the runtime makes its pools this size, and work
// that must leave room on them (the command channel's turns on the blocking pool) counts from
// the same numbers.

#include <cstddef>

namespace lunvo {

// The threads of a runtime's blocking pool (file I/O and other blocking calls).
inline constexpr size_t kBlockingPoolThreads = 4;
// The threads of a runtime's look-up pool (getaddrinfo and the like).
inline constexpr size_t kLookupPoolThreads = 4;

}  // namespace lunvo
