#pragma once
// Byte counting that survives the relay's unwrapping. A layer that counts the bytes passing
// through it (the traffic tracker) but may be bypassed by a copy loop offers CountingReader
// and/or CountingWriter: the loop collects the count functions of every layer it steps past
// and calls them with each byte count it moves, so a counted pair of plain sockets still
// splices.

#include <cstdint>
#include <functional>
#include <vector>

namespace lunvo::common::net {

// Called with a number of bytes moved; must be cheap and take no lock.
using CountFunc = std::function<void(int64_t)>;

class CountingReader {
public:
  virtual ~CountingReader() = default;
  // The functions to call with every byte count read through this layer's Upstream().
  virtual std::vector<CountFunc> ReadCounters() = 0;
};

class CountingWriter {
public:
  virtual ~CountingWriter() = default;
  // The functions to call with every byte count written through this layer's Upstream().
  virtual std::vector<CountFunc> WriteCounters() = 0;
};

}  // namespace lunvo::common::net
