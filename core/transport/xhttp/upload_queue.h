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
#include "common/base/async_lock.h"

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

// Room taken in a queue for a payload not yet received (Reserve), given back by its Push.
struct Reservation {
  size_t Bytes = 0;
  bool Next = false;  // taken as the payload the reader waits for, past the byte bound
};

class UploadQueue {
public:
  // Payload bytes a session's queue holds (stored, and room taken for uploads being received)
  // before further uploads wait: what one session, authenticated or not, can make the server
  // keep beyond the one payload the reader waits for.
  static constexpr int64_t kMaxBufferedBytes = 1 << 20;

  explicit UploadQueue(int64_t maxPackets, int64_t maxBytes = kMaxBufferedBytes) : max_(maxPackets), maxBytes_(maxBytes) {}
  // Waits until bytes more fit under the byte bound and takes that room, so an upload's body is
  // read only once it can be kept. The payload numbered seq always fits when it is the next to
  // read and no other upload holds that place (the reader frees room only by taking it), and
  // one upload always fits in an empty queue. Fails as Push does.
  Task<Result<Reservation>> Reserve(uint64_t seq, size_t bytes);
  // May wait for room (the table holds more than maxPackets entries). Fails with
  // errors::ClosedPipe() once closed, ErrReaderExists() once a reader is attached. The
  // reservation, when there is one, is given back (the stored payload counts instead).
  Task<Result<void>> Push(Packet p, Reservation r = {});
  // Gives back a reservation whose upload will not be pushed.
  void Release(Reservation r);
  // The next bytes in order; errors::EOF_() once closed and drained.
  Task<Result<size_t>> Read(std::span<std::byte> b);
  // Closes the reader (its error is returned) and wakes every waiting push and read.
  Result<void> Close();
  size_t PendingForTest() const;
  // Bytes counted against the byte bound now.
  int64_t BufferedBytes() const;

private:
  mutable std::mutex mu_;
  AsyncCond pushed_, popped_;
  std::map<uint64_t, std::vector<uint8_t>> packets_;  // guarded by mu_
  uint64_t next_ = 0;                                  // guarded by mu_
  std::vector<uint8_t> buf_;                           // guarded by mu_
  size_t bufOff_ = 0;                                  // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
  std::shared_ptr<NetConn> reader_;                    // guarded by mu_
  int64_t bytes_ = 0;                                  // guarded by mu_: stored and reserved
  bool nextReserved_ = false;                          // guarded by mu_
  int64_t max_;
  int64_t maxBytes_;
  void releaseLocked(Reservation r);
};

}  // namespace lunvo::transport::xhttp
