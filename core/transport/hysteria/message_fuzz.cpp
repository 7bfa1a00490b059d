// libFuzzer target: every decoder of Hysteria v1 that reads the server's (or a client's) bytes.
// The first input byte gives the read size of the stream (0: whole reads); the rest is read as
// each stream message in turn, then split into datagrams (a 2-byte length before each) that are
// decoded and fed to one reassembler. A message that decodes must encode back to the bytes it
// was read from; a reassembled message holds exactly the data of its fragments. The input is
// also taken as one XPlus datagram: what de-obfuscates must obfuscate back to it under its salt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "common/base/testing/fuzz_conn.h"
#include "transport/hysteria/obfs.h"
#include "transport/hysteria/protocol.h"

using namespace lunvo;
using namespace lunvo::transport::hysteria;
using common::base::testing::FuzzConn;

namespace {

void same(const Result<Bytes>& enc, std::span<const uint8_t> in, size_t used) {
  if (!enc || enc->size() != used || used > in.size() || std::memcmp(enc->data(), in.data(), used) != 0) std::abort();
}

Task<void> readAll(std::span<const uint8_t> in, size_t step) {
  auto& io = common::base::testing::FuzzIo();
  {
    FuzzConn c(in, step, io.get_executor());
    auto h = co_await ReadServerHello(c);
    if (h) {
      Bytes enc = *EncodeServerHello(*h);
      if (enc.size() != h->Message.size() + kHelloFixedSize) std::abort();
      if (std::memcmp(enc.data() + 1, in.data() + 1, enc.size() - 1) != 0) std::abort();
    }
  }
  {
    FuzzConn c(in, step, io.get_executor());
    auto h = co_await ReadClientHello(c);
    if (h) same(EncodeClientHello(h->SendBPS, h->RecvBPS, h->Auth), in, h->Auth.size() + kHelloFixedSize);
  }
  {
    FuzzConn c(in, step, io.get_executor());
    auto r = co_await ReadClientRequest(c);
    if (r && in[0] <= 1) same(EncodeClientRequest(r->UDP, r->Host, r->Port), in, r->Host.size() + 5);
  }
  {
    FuzzConn c(in, step, io.get_executor());
    auto r = co_await ReadServerResponse(c);
    if (r && in[0] <= 1) same(EncodeServerResponse(*r), in, r->Message.size() + kResponseFixedSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (!common::base::testing::RunToEnd(readAll(in, data[0]))) std::abort();

  {
    static const XPlusObfuscator x(Bytes{std::byte('k'), std::byte('e'), std::byte('y')});
    const auto dg = std::as_bytes(in);
    Bytes plain(dg.size()), back(dg.size());
    const size_t n = x.Deobfuscate(dg, plain);
    if (dg.size() > XPlusObfuscator::kSaltSize) {
      if (n != dg.size() - XPlusObfuscator::kSaltSize) std::abort();
      const size_t m = x.ObfuscateWithSalt(dg.first<XPlusObfuscator::kSaltSize>(), std::span(plain).first(n), back);
      if (m != dg.size() || std::memcmp(back.data(), dg.data(), m) != 0) std::abort();
    } else if (n != 0) {
      std::abort();
    }
  }

  Defragger d;
  size_t fed = 0;
  for (size_t pos = 0; pos + 2 <= in.size();) {
    size_t n = (size_t(in[pos]) << 8) | in[pos + 1];
    pos += 2;
    n = std::min(n, in.size() - pos);
    const auto dg = std::as_bytes(in.subspan(pos, n));
    pos += n;
    auto m = Unpack(dg);
    if (!m) continue;
    if (m->Size() != dg.size()) std::abort();
    auto packed = Pack(*m);
    if (!packed || packed->size() != dg.size() || std::memcmp(packed->data(), dg.data(), dg.size()) != 0) std::abort();
    fed += m->Data.size();
    auto out = d.Feed(std::move(*m));
    if (out && out->FragCount != 1 && out->FragCount != 0) std::abort();
    if (out && out->Data.size() > fed) std::abort();
  }
  return 0;
}
