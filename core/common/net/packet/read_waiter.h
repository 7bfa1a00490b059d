#pragma once
// Read-waiters: readers that fill a buffer of their own choosing and hand it to the caller,
// who then owns it. The caller first says how much room it wants around the data.

#include <cstddef>
#include <memory>

#include "common/base/netconn.h"

namespace lunvo::common::net::packet {

struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;  // 0: the reader picks the buffer size
};

// A zero-copy datagram reader for one packet connection.
class PacketReadWaiter {
public:
  virtual ~PacketReadWaiter() = default;
  // Answers whether the caller would need to copy (the options cannot be honoured).
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<Result<PacketRead>> WaitReadPacket() = 0;
};

class PacketReadWaitCreator {
public:
  virtual ~PacketReadWaitCreator() = default;
  // nullptr when this connection cannot make one. The waiter borrows the connection.
  virtual std::unique_ptr<PacketReadWaiter> CreateReadWaiter() = 0;
};

// A zero-copy stream reader: every wait gives a fresh buffer holding the next bytes.
class StreamReadWaiter {
public:
  virtual ~StreamReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<Result<buf::Buffer>> WaitReadBuffer() = 0;
};

// The read-waiter of a connection that offers PacketReadWaitCreator, else nullptr.
std::unique_ptr<PacketReadWaiter> CreatePacketReadWaiter(NetPacketConn& c);

}  // namespace lunvo::common::net::packet
