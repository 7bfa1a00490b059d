#pragma once
// The gRPC tunnel stream shared by client and server: every write is one gRPC message whose
// payload is a protobuf message with one bytes field (field 1); reads return the bytes of the
// messages the peer sends. The call itself starts lazily, once, by whichever operation needs
// it first.

#include <array>
#include <functional>
#include <memory>
#include <mutex>

#include "common/base/netconn.h"
#include "common/httputils/httputils.h"

namespace lunvo::transport::gun {

// Room a buffer write reserves in front of its payload: 5 prefix bytes, the tag and the
// longest varint.
inline constexpr size_t kFrontHeadroom = 16;

// The message framing of n payload bytes: 0x00, big-endian 1 + varint length + n, 0x0A, varint.
// Writes into out (at least 16 bytes); gives the header length.
size_t EncodeHeader(std::span<std::byte> out, uint64_t n);
// The varint of v into out (at least 10 bytes); gives its length.
size_t PutUvarint(std::span<std::byte> out, uint64_t v);

// "invalid length"
const Error& ErrInvalidLength();

class Conn final : public NetConn {
public:
  // Starts the call, may fill the address pair, and gives the body to read messages from.
  using InitFn = std::function<Task<Result<NetConnPtr>>(common::httputils::NetAddr& addr)>;

  // writer is where frames go (client: the request body; server: the response).
  Conn(InitFn init, NetConnPtr writer, asio::any_io_executor ex);
  ~Conn() override;

  // Runs the start once; later calls give the same outcome.
  Task<Result<void>> Init();
  // Runs the start in a task of its own (the connection may be dropped meanwhile).
  void StartInit();
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // All three arm one timer that closes the whole stream when it fires (a zero time stops it).
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // Run once by the first Close.
  void SetOnClose(std::function<void()> fn);

  struct Shared;

private:
  static Task<Result<void>> initShared(std::shared_ptr<Shared> sh);
  // Runs the start and publishes its outcome; only the one that took the start runs it.
  static Task<void> runInit(std::shared_ptr<Shared> sh);
  Task<Result<size_t>> writeFrame(std::span<const std::byte> frame, size_t payload);
  // The length varint of the head being read, going on from the bytes of it in head_.
  Task<Result<uint64_t>> readVarint(NetConn& r);

  std::shared_ptr<Shared> sh_;
  asio::any_io_executor ex_;
  uint64_t remain_ = 0;  // payload bytes of the current message still to read
  uint64_t skip_ = 0;    // bytes of the current message after its payload field
  // The next message's head as far as read: the gRPC prefix and the tag (kHeadFixed bytes),
  // then the payload's length varint.
  static constexpr size_t kHeadFixed = 6;
  std::array<std::byte, kHeadFixed + 10> head_{};
  size_t head_got_ = 0;
};

}  // namespace lunvo::transport::gun
