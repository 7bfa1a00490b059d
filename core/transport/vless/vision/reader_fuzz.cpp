// libFuzzer target: the Vision frame reader (scripts/fuzz.sh). The input, after its first byte,
// is what the VLESS stream delivers, in reads of varying size; with the first byte odd it is
// preceded by the user's UUID, so the frames behind the check are reached. A direct command
// drains a stand-in outer layer holding a few bytes, then reads the same input as the raw
// connection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "transport/vless/vision/conn.h"
#include "transport/vmess/fuzz_conn.h"

using namespace lunvo;
namespace vision = lunvo::transport::vless::vision;

namespace {

constexpr std::array<uint8_t, 16> kUser{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                        0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

class HeldBytes final : public TLSLayer {
public:
  explicit HeldBytes(NetConn* below) : below_(below) {}
  bool HandshakeComplete() const override { return true; }
  uint16_t NegotiatedVersion() const override { return 0x0304; }
  NetConn* RecordConn() const override { return below_; }
  size_t DecryptedPending() const override { return 3 - dec_; }
  size_t TakeDecrypted(std::span<std::byte> out) override { return take(out, dec_); }
  size_t UndecryptedPending() const override { return 3 - raw_; }
  size_t TakeUndecrypted(std::span<std::byte> out) override { return take(out, raw_); }

private:
  static size_t take(std::span<std::byte> out, size_t& used) {
    const size_t n = std::min(out.size(), 3 - used);
    std::memset(out.data(), 'x', n);
    used += n;
    return n;
  }
  NetConn* below_;
  size_t dec_ = 0, raw_ = 0;
};

Task<void> drive(vision::Conn& c) {
  std::vector<std::byte> buf(7);
  for (int i = 0; i < 2000; ++i) {
    buf.resize(1 + size_t(i * 37) % 9000);
    auto n = co_await c.Read(buf);
    if (!n) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> input;
  if (data[0] & 1) input.assign(kUser.begin(), kUser.end());
  input.insert(input.end(), data + 1, data + size);
  asio::io_context io;
  auto raw = std::make_unique<transport::vmess::fuzzing::BytesConn>(input, io.get_executor());
  HeldBytes tls(raw.get());
  vision::Conn c(std::make_unique<transport::vmess::fuzzing::BytesConn>(input, io.get_executor()), &tls, raw.get(), kUser);
  asio::co_spawn(io, drive(c), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
