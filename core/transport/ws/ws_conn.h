#pragma once
// One WebSocket-framed byte stream (RFC 6455) over a connection, in client state (masks what
// it sends, expects unmasked frames) or server state (the reverse). Every Write is one final
// binary frame written with one call; reads return the payload of text and binary frames,
// answer pings, ignore pongs and end with a closed error when the peer closes.

#include <atomic>
#include <memory>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/stream_conn.h"
#include "transport/ws/ws_frame.h"

namespace lunvo::transport::ws {

enum class WsSide { kClient, kServer };

// The error a read ends with after the peer's close frame: "websocket closed: <code> <reason>".
// The status code rides in the error (WsCloseCode).
const void* WsClosedTag();
// The status code of a close error (1005 when the peer sent none), or -1 for other errors.
int WsCloseCode(const Error& e);

// The inner connection is shared with the close task that sends the close frame.
class WebsocketConn final : public WrappedConn<std::shared_ptr<NetConn>> {
public:
  WebsocketConn(NetConnPtr&& inner, WsSide side);
  ~WebsocketConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // The frame header goes into the buffer's front headroom when it has kWsFrontHeadroom bytes.
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override;
  // Sends a close frame (status 1000) under a 5 s write deadline, then closes the layer below.
  Result<void> Close() override;

private:
  // Sends one frame of payload with opcode; header and payload leave in one write.
  Task<Result<void>> sendFrame(uint8_t opcode, std::span<const std::byte> payload);
  Task<Result<void>> lockWrite();
  void unlockWrite();
  Task<Result<void>> handleControl(const FrameHeader& h);
  uint32_t newKey();
  // Read-ahead: frames are parsed out of one buffer, so a read of the layer below brings in
  // several frames and a read of this layer hands out every whole frame already received.
  size_t buffered() const { return rend_ - rpos_; }
  Task<Result<void>> fillSome();                          // one read of the layer below
  // Reads the layer below until n bytes (at most the read-ahead size) are buffered; none is
  // taken from the buffer.
  Task<Result<void>> fillTo(size_t n);

  WsSide side_;
  // Read state (one reader at a time).
  uint64_t remain_ = 0;     // payload bytes of the current data frame not yet read
  uint64_t offset_ = 0;     // payload bytes of the current frame already read (mask position)
  uint64_t skip_ = 0;       // payload bytes of a frame without data for us still to pass over
  FrameHeader cur_;         // the current data frame
  bool in_message_ = false;  // a non-final data frame began a message
  static constexpr size_t kReadAhead = 32 * 1024;
  std::vector<std::byte> rbuf_;  // allocated by the first read
  size_t rpos_ = 0, rend_ = 0;
  // Writers (the caller's writer and the reader's control answers) take turns through this lock;
  // Close closes it (a frame is never cut in two).
  std::unique_ptr<AsyncMutex> write_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace lunvo::transport::ws
