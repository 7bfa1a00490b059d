#pragma once
// A KCP session over a datagram socket, as a byte stream: the client end of one conversation
// with a KCP server. Each datagram is [crypt header][FEC header][KCP segments]: the crypt header
// (nonce and checksum, see crypt.h) is there when a crypt is given; with forward error correction
// on, each datagram carries a FEC header and every group of data datagrams is followed by its
// parity datagrams (see fec.h); data lost on the way is rebuilt from parity when enough of its
// group arrived.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "common/base/netconn.h"
#include "common/base/token_bucket.h"
#include "transport/kcptun/crypt.h"

namespace lunvo::transport::kcptun {

// Paces outgoing bytes to a rate: a bucket of one second's worth of bytes that refills
// continuously; taking more than it holds gives how long the taker must wait.
using TokenBucket = ::lunvo::TokenBucket;

// Counters of a session's error correction.
struct SessionStats {
  std::atomic<uint64_t> FecRecovered{0};  // rebuilt datagrams that KCP accepted
  std::atomic<uint64_t> FecBad{0};        // rebuilt datagrams that KCP refused
};

struct SessionOptions {
  uint32_t Conv = 0;
  int DataShards = 0;
  int ParityShards = 0;
  BlockCryptPtr Crypt;  // none: datagrams carry no crypt header
  int Mtu = 1350;
  int SndWnd = 32, RcvWnd = 32;
  int NoDelay = 0, Interval = 40, Resend = 0, NoCongestion = 0;
  bool AckNoDelay = false;
  bool StreamMode = true;
  int Dscp = 0;
  int SockBuf = 0;  // 0: the socket's own buffer sizes
  uint64_t RateLimit = 0;  // outgoing bytes per second; 0: no limit
  std::shared_ptr<SessionStats> Stats;  // optional
};

// Owns conn; remote is the server's address (datagrams from elsewhere are dropped).
NetConnPtr NewSession(NetPacketConnPtr conn, Addr remote, SessionOptions options);

}  // namespace lunvo::transport::kcptun
