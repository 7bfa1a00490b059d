#pragma once
// Optional faces of connection layers, found with dynamic_cast along the Upstream chain.

#include "common/base/async.h"

namespace lunvo {

// Offered by layers that read ahead from the layer below (decoders of a framing): true when the
// layer holds no byte read and not yet handed out, so that a reader of the whole chain (a copy
// loop) may wait for the kernel socket at its bottom to become readable before it takes a
// buffer. Every layer between the reader and the socket must offer it and say true.
class ReadAheadAware {
public:
  virtual ~ReadAheadAware() = default;
  virtual bool ReadAheadEmpty() const = 0;
};

// Offered by connections with no kernel socket below whose received bytes wait in a store of
// their own (a user-space stack's stream): WaitReadable ends once a Read would not wait (bytes,
// the end, a failure, a close or a passed read deadline), so that a copy loop holds no buffer
// while the connection is idle. It moves no byte; what it ended on is for the Read after it.
class ReadableWaiter {
public:
  virtual ~ReadableWaiter() = default;
  virtual Task<void> WaitReadable() = 0;
};

}  // namespace lunvo
