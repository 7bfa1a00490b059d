#pragma once
// The upstream of one XHTTP session on the server: packet-up payloads, which may arrive in any
// order and over several HTTP connections, are handed to the reader strictly by sequence
// number, with a bound on how many wait; or, in stream-up, the one long upload request is read
// directly. A payload whose number was already read is dropped on arrival, so repeated uploads
// can never fill the queue.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/netconn.h"
#include "transport/xhttp/cond.h"

namespace lunvo::transport::xhttp {

struct Packet {
  uint64_t Seq = 0;
  std::vector<uint8_t> Payload;
  std::shared_ptr<NetConn> Reader;  // the stream-up upload (Seq and Payload unused)
};

// "uploadQueue.reader already exists"
const Error& ErrReaderExists();
// "packet queue is too large"
const Error& ErrQueueTooLarge();

class UploadQueue {
public:
  explicit UploadQueue(int64_t maxPackets) : max_(maxPackets) {}
  // May wait for room (the table holds more than maxPackets entries). Fails with
  // errors::ClosedPipe() once closed, ErrReaderExists() once a reader is attached.
  Task<Result<void>> Push(Packet p);
  // The next bytes in order; errors::EOF_() once closed and drained.
  Task<Result<size_t>> Read(std::span<std::byte> b);
  // Closes the reader (its error is returned) and wakes every waiting push and read.
  Result<void> Close();
  size_t PendingForTest() const;

private:
  mutable std::mutex mu_;
  AsyncCond pushed_, popped_;
  std::map<uint64_t, std::vector<uint8_t>> packets_;  // guarded by mu_
  uint64_t next_ = 0;                                  // guarded by mu_
  std::vector<uint8_t> buf_;                           // guarded by mu_
  size_t bufOff_ = 0;                                  // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
  std::shared_ptr<NetConn> reader_;                    // guarded by mu_
  int64_t max_;
};

}  // namespace lunvo::transport::xhttp
