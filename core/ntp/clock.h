#pragma once
// The engine clock: the process clock plus an offset that the time-sync service keeps up to
// date. Everything that puts times into handshakes or checks certificates reads time here, so a
// machine with a wrong clock still speaks with the right time once a sync has succeeded.

#include "common/base/clock.h"

namespace lunvo::ntp {

// The current wall time plus the offset; exactly the process clock's time while it is 0.
WallTime Now();
// Replaces the offset (read and written atomically; handshakes on any task read it).
void SetOffset(Duration offset);
Duration Offset();

}  // namespace lunvo::ntp
