#pragma once
// XTLS Vision over one VLESS stream inside an outer TLS 1.3 layer: the first packets of the
// inner traffic travel in padded frames; once the inner session is TLS 1.3 with a suite we can
// pass on, the side that sends the first inner application-data record marks it direct, and
// from then on that direction bypasses the outer layer: the sender writes to the connection
// below it, the receiver, once it has taken what the outer layer holds, reads from there. The
// format is the same for client and server.
//
// One reading and one writing task at a time; the inspection of the inner traffic is shared by
// both (the server hello the client reads decides what the client writes).

#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "common/base/tls_layer.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"
#include "transport/vless/vision/frame.h"

namespace lunvo::transport::vless::vision {

class Conn final : public common::net::ForwardingConn, public common::net::HandshakeNeeder {
public:
  // vless: the VLESS stream (owned); tls: the outer layer beneath it (in vless's chain), or null
  // for none to drain; raw: the connection below the outer layer (in vless's chain).
  Conn(NetConnPtr&& vless, TLSLayer* tls, NetConn* raw, const std::array<uint8_t, 16>& uuid);
  ~Conn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  Result<void> Close() override;

  NetConn* Upstream() const override;
  bool ReaderPossiblyReplaceable() const override { return readProcess_; }
  bool ReaderReplaceable() const override { return !readProcess_ && readLastCommand_ == kCommandDirect; }
  bool WriterReplaceable() const override { return writeDirect_; }
  bool WriterPossiblyReplaceable() const { return writeFilter_; }
  bool NeedHandshake() const override { return !uuidSent_; }
  // Room a frame wants around a payload: the header in front, the padding behind.
  size_t FrontHeadroom() const { return (readFilterUUID_ || !uuidSent_) ? kFirstHeaderSize : kHeaderSize; }
  static constexpr size_t RearHeadroom() { return 1400; }

  const TLSFilter& Inspection() const { return filter_; }

private:
  Task<Result<size_t>> readFramed(std::span<std::byte> out);
  Task<Result<size_t>> readContent(std::span<std::byte> out);
  size_t takeHeld(std::span<std::byte> out);
  Task<Result<size_t>> writeFramed(std::span<const std::byte> b);

  TLSLayer* tls_;
  NetConn* raw_;
  NetConn* reader_;  // the reading task's: the VLESS stream, then raw_ in direct mode
  NetConn* writer_;  // the writing task's, likewise
  std::array<uint8_t, 16> uuid_;
  std::vector<std::byte> uuidSlot_;  // sent in front of the first frame, then empty
  TLSFilter filter_;

  // Reading side.
  std::vector<std::byte> held_;  // content read ahead that did not fit the caller's buffer
  size_t heldOff_ = 0;
  size_t remainingContent_ = 0, remainingPadding_ = 0;
  std::atomic<bool> readProcess_{true};
  bool readFilterUUID_ = true;
  std::atomic<uint8_t> readLastCommand_{0};
  std::array<std::byte, kFirstHeaderSize> header_{};
  size_t headerGot_ = 0;
  bool inputDrained_ = false, rawDrained_ = false;

  // Writing side.
  std::atomic<bool> writeFilter_{true};
  std::atomic<bool> writeDirect_{false};
  std::atomic<bool> uuidSent_{false};
  std::vector<std::byte> out_;
};

// "failed to use vision, maybe "tls" is not enable and "encryption" is empty"
const Error& ErrNoTLSLayer();

// Vision over vless, whose connection beneath (below, in vless's chain) must lead to a finished
// TLS 1.3 layer through layers whose reader may be bypassed. On failure vless stays the
// caller's.
Result<NetConnPtr> NewConn(NetConnPtr&& vless, NetConn* below, const std::array<uint8_t, 16>& uuid);

}  // namespace lunvo::transport::vless::vision
