#pragma once
// The two-way relay every proxied TCP connection goes through, and its copy loop.

#include "common/base/netconn.h"

namespace lunvo::common::net {

// Copies both directions between a and b until both have ended, then closes both. A direction
// that ends cleanly half-closes its destination (CloseWrite of the first layer that offers it),
// so the other direction keeps flowing; one that fails closes its destination, which ends the
// other direction too. Sets no deadline and has no idle time-out of its own. A direction that
// copies through a buffer and keeps filling it writes each chunk from a task on its
// destination's executor while it reads the next.
Task<void> Relay(NetConnPtr a, NetConnPtr b);

// Copies src into dst until src ends; a clean end of stream is success. Bytes a wrapper read
// ahead (ReadCached) go first; then the loop reads and writes the innermost layers it may
// bypass. Between two plain TCP sockets it uses splice(2) and holds no buffer; otherwise it takes
// a buffer once src has data and, reading a socket, gives it back whenever src runs dry.
Task<Result<void>> Copy(NetConn& dst, NetConn& src);

// Ends the write side of c (CloseWrite of the first layer on its chain that offers it), or
// closes c when no layer can. Errors are ignored.
void CloseWrite(NetConn& c);

// Closes the kernel pipes the splice path keeps for reuse.
void DropIdleSplicePipes();

// Buffer sizes of the copy loop when it cannot splice: the small one to start with and after a
// short read; while reads fill the buffer (a bulk transfer) it steps up to the large one and then
// to the bulk one. Each step needs a read that filled the step below, so only a source that
// keeps that much queued gets the bulk size: there every read and write (and, into an in-memory
// pipe, every hand-off to its reader) moves four times as much.
inline constexpr size_t kRelayBufferSize = 64 * 1024;
inline constexpr size_t kRelayLargeBufferSize = 256 * 1024;
inline constexpr size_t kRelayBulkBufferSize = 1024 * 1024;

// The size the copy loop asks for next, after a read of n bytes into a buffer of capacity cap
// taken for a request of want bytes.
constexpr size_t NextRelayBufferSize(size_t want, size_t n, size_t cap) {
  if (n == cap) return want < kRelayLargeBufferSize ? kRelayLargeBufferSize : kRelayBulkBufferSize;
  if (n < kRelayBufferSize) return kRelayBufferSize;
  return want;
}

}  // namespace lunvo::common::net
