// Feeds arbitrary bytes to the VLESS client's readers as the server's stream. The first byte
// picks the reader (bits 0-1: the stream after its response header, UDP ReadFrom, UDP
// WaitReadFrom), the read size of the stream (bits 2-4, 0: whole reads) and the ReadFrom buffer
// (bits 5-7). The stream reader must hand over exactly what follows a well-formed response
// header (version 0, addons length, addons) and nothing of a malformed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/vless/vless.h"

using namespace lunvo;
using namespace lunvo::transport::vless;
using common::base::testing::FuzzConn;

namespace {


Task<void> readStream(NetConn* c, std::vector<std::byte>* out) {
  std::vector<std::byte> buf(1000);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    out->insert(out->end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

Task<void> readFrom(PacketConn* pc, size_t bufSize, size_t* total) {
  std::vector<std::byte> buf(bufSize);
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      if (r.error().Is(ErrShortBuffer())) continue;  // the datagram was passed over
      co_return;
    }
    if (r->first > buf.size()) std::abort();
    *total += r->first;
  }
}

Task<void> waitReadFrom(PacketConn* pc, size_t* total) {
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) co_return;
    *total += r->data.Len();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  const size_t step = (data[0] >> 2) & 7;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto conn = std::make_unique<FuzzConn>(in, step, io.get_executor());
  const Addr remote = Addr::Socks("127.0.0.1", 53);
  switch (data[0] & 3) {
    case 0:
    case 3: {
      Client client;
      client.uuid.fill(0x42);
      auto dst = *DstAddrOf(remote, false);
      Conn c(std::move(conn), client, dst);
      std::vector<std::byte> got;
      if (!common::base::testing::RunToEnd(readStream(&c, &got))) std::abort();
      std::vector<std::byte> want;
      if (in.size() >= 2 && in[0] == 0 && in.size() >= 2 + size_t(in[1])) {
        for (size_t i = 2 + size_t(in[1]); i < in.size(); ++i) want.push_back(std::byte(in[i]));
      }
      if (got != want) std::abort();
      break;
    }
    case 1: {
      PacketConn pc(std::move(conn), remote);
      size_t total = 0;
      if (!common::base::testing::RunToEnd(readFrom(&pc, size_t(data[0] >> 5) * 300, &total))) std::abort();
      if (total > in.size()) std::abort();
      break;
    }
    case 2: {
      PacketConn pc(std::move(conn), remote);
      size_t total = 0;
      if (!common::base::testing::RunToEnd(waitReadFrom(&pc, &total))) std::abort();
      if (total > in.size()) std::abort();
      break;
    }
  }
  return 0;
}
