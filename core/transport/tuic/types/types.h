#pragma once
// Small things both TUIC versions share: the UDP relay mode and the stream connection.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/net/forwarding_conn.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::tuic::types {

// quic: each UDP packet on a unidirectional stream of its own; native: each one in a QUIC
// datagram. Any non-zero value counts as native.
enum class UdpRelayMode : uint8_t { Quic = 0, Native = 1 };

// A bidirectional QUIC stream as a byte-stream connection. The addresses are the QUIC
// connection's, taken when the stream was wrapped. Close happens once: it unblocks a write
// held back by flow control, stops receiving (code 0), ends the sending side, then runs the
// optional close function; every later Close gives the first result.
class StreamConn final : public ::lunvo::common::net::BasicForwardingConn<NetConn, quic::Stream> {
public:
  StreamConn(std::unique_ptr<quic::Stream> s, Addr local, Addr remote, std::function<void()> closeDefer = {});
  ~StreamConn() override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  quic::Stream& Stream() { return *inner_; }

private:
  Addr local_, remote_;
  std::function<void()> closeDefer_;
  std::once_flag once_;
  Result<void> closeResult_;
};

}  // namespace lunvo::transport::tuic::types
