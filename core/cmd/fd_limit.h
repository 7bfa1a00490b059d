#pragma once
// The process's descriptor head-room: every connection of every inbound and outbound holds one.

#include <sys/resource.h>

#include "common/base/error.h"

namespace lunvo::cmd {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process ceiling when the
// hard limit is unlimited); the limits as they are afterwards.
Result<rlimit> RaiseOpenFileLimit();

}  // namespace lunvo::cmd
