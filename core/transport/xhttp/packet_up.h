#pragma once
// The write side of a packet-up connection: what the proxied connection writes is collected
// and sent as one numbered upload request when a timer fires, no more often than the interval
// and no larger than the post size; at most one request of a connection is in flight, and the
// first failed request fails every later write.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/conn.h"
#include "transport/xhttp/http.h"

namespace lunvo::transport::xhttp {

class PacketUpWriter final : public StreamWriter, public std::enable_shared_from_this<PacketUpWriter> {
public:
  // ctx: the client's context (the writer makes its own child of it).
  static std::shared_ptr<PacketUpWriter> New(Context ctx, ConfigPtr cfg, std::string sessionID, RoundTripperPtr transport,
                                             int64_t maxEachPostBytes, Range minPostsIntervalMs);
  ~PacketUpWriter() override;
  // Returns once the bytes are collected (it may wait for a send when the collection is full).
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Sends what is collected in the background (given up after 1 s), then aborts what is in
  // flight and releases the transport.
  Result<void> Close() override;
  uint64_t SentForTest() const;

private:
  PacketUpWriter() = default;
  static Task<void> timerFired(std::weak_ptr<PacketUpWriter> weak, uint64_t gen, std::chrono::milliseconds d);
  static Task<void> closeLater(std::shared_ptr<PacketUpWriter> self);
  Task<void> flush();
  Task<Result<void>> write(std::span<const uint8_t> payload, uint64_t seq);
  void armLocked();

  Context ctx_;
  Context::CancelFunc cancel_;
  ConfigPtr cfg_;
  int64_t maxEachPostBytes_ = 0;
  Range interval_;
  std::string sessionID_;
  RoundTripperPtr transport_;
  asio::any_io_executor ex_;

  mutable std::mutex mu_;
  AsyncCond writeCond_;
  uint64_t seq_ = 0;            // guarded by mu_
  std::vector<uint8_t> buf_;    // guarded by mu_; the sending flush's alone while sending_
  bool timerArmed_ = false;     // guarded by mu_
  uint64_t timerGen_ = 0;       // guarded by mu_
  bool sending_ = false;        // guarded by mu_
  Error flushErr_;              // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

}  // namespace lunvo::transport::xhttp
