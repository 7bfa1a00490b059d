// Feeds arbitrary bytes to the ShadowTLS client as the server's stream. The first byte picks
// what reads them (bits 0-2) and the read size (bits 3-5, 0: whole reads):
//   0-2  the handshake of version 1, 2 or 3 (the TLS client and, for version 3, the record
//        reader that unmasks the server's tagged records);
//   3    the version-2 data stream; 4 the version-3 data stream;
//   5    the version-2 data stream over records built from the rest (16-bit length-prefixed
//        payloads), 6 the same for version 3 with every record tagged as the server tags:
//        both must read back exactly the payloads;
//   7    the server: the rest's first byte picks the version (1 to 3) and strict mode, then two
//        16-bit length-prefixed pieces are the client's stream and the handshake server's.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/shadowtls/shadowtls.h"
#include "transport/shadowtls/streams.h"

using namespace lunvo;
using namespace lunvo::transport::shadowtls;
using common::base::testing::FuzzConn;

namespace {

const std::string kPassword = "fuzz-password";
constexpr std::array<uint8_t, 32> kRandom = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

Task<void> handshake(NetConnPtr conn, ShadowTLSOption option) {
  auto c = co_await NewShadowTLS(Context::Background(), std::move(conn), option);
  if (c) (void)(*c)->Close();
}

Task<Result<NetConnPtr>> dialFuzz(std::shared_ptr<std::vector<uint8_t>> in, size_t step, asio::any_io_executor ex) {
  co_return NetConnPtr(std::make_unique<FuzzConn>(*in, step, ex));
}

Task<void> serve(NetConnPtr client, ShadowTLSServerOption option) {
  auto a = co_await ServeShadowTLS(std::move(client), option);
  if (a) (void)a->conn->Close();
}

Task<void> readAll(NetConn* c, std::vector<std::byte>* out) {
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (*n > buf.size()) std::abort();
    out->insert(out->end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

void record(std::vector<uint8_t>& out, std::span<const uint8_t> tag, std::span<const uint8_t> data) {
  const size_t len = tag.size() + data.size();
  out.insert(out.end(), {23, 3, 3, uint8_t(len >> 8), uint8_t(len)});
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] & 7;
  const size_t step = (data[0] >> 3) & 7;
  std::span<const uint8_t> rest(data + 1, size - 1);
  auto& io = common::base::testing::FuzzIo();
  std::vector<uint8_t> stream(rest.begin(), rest.end());
  std::vector<std::byte> want;
  if (mode == 5 || mode == 6) {
    stream.clear();
    // The version-3 chain: HMAC-SHA1(password, random "S" data1 tag1 data2 tag2 ...).
    std::vector<uint8_t> chain(kRandom.begin(), kRandom.end());
    chain.push_back('S');
    for (auto piece : common::base::testing::SplitPieces(rest)) {
      if (piece.size() > 16384) piece = piece.first(16384);
      for (uint8_t b : piece) want.push_back(std::byte(b));
      if (mode == 5) {
        record(stream, {}, piece);
        continue;
      }
      chain.insert(chain.end(), piece.begin(), piece.end());
      std::array<uint8_t, EVP_MAX_MD_SIZE> mac;
      unsigned int n = 0;
      HMAC(EVP_sha1(), kPassword.data(), int(kPassword.size()), chain.data(), chain.size(), mac.data(), &n);
      record(stream, std::span(mac).first(4), piece);
      chain.insert(chain.end(), mac.begin(), mac.begin() + 4);
    }
  }
  if (mode == 7) {
    if (rest.empty()) return 0;
    auto pieces = common::base::testing::SplitPieces(rest.subspan(1));
    const std::vector<uint8_t> fromClient(pieces.size() > 0 ? pieces[0].begin() : rest.end(),
                                          pieces.size() > 0 ? pieces[0].end() : rest.end());
    auto fromServer = std::make_shared<std::vector<uint8_t>>();
    if (pieces.size() > 1) fromServer->assign(pieces[1].begin(), pieces[1].end());
    ShadowTLSServerOption option;
    option.Version = rest[0] % 3 + 1;
    option.StrictMode = (rest[0] & 4) != 0;
    option.Password = kPassword;
    auto ex = io.get_executor();
    option.Dial = [fromServer, step, ex](std::string, bool) { return dialFuzz(fromServer, step, ex); };
    auto client = std::make_unique<FuzzConn>(fromClient, step, ex);
    if (!common::base::testing::RunToEnd(serve(std::move(client), option))) std::abort();
    return 0;
  }
  auto conn = std::make_unique<FuzzConn>(stream, step, io.get_executor());
  if (mode <= 2) {
    ShadowTLSOption option;
    option.Password = kPassword;
    option.Host = "example.com";
    option.SkipCertVerify = true;
    option.Version = mode + 1;
    if (!common::base::testing::RunToEnd(handshake(std::move(conn), option))) std::abort();
    return 0;
  }
  NetConnPtr c;
  if (mode == 3 || mode == 5) {
    c = NewV2Stream(std::move(conn), {1, 2, 3, 4, 5, 6, 7, 8});
  } else {
    auto v3 = NewV3Stream(std::move(conn), kPassword, kRandom);
    if (!v3) std::abort();
    c = std::move(*v3);
  }
  std::vector<std::byte> got;
  if (!common::base::testing::RunToEnd(readAll(c.get(), &got))) std::abort();
  if ((mode == 5 || mode == 6) && got != want) std::abort();
  if (got.size() > stream.size()) std::abort();
  return 0;
}
