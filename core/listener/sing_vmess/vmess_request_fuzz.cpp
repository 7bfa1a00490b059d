// libFuzzer target: the VMess server's request header reader (scripts/fuzz.sh). With the first
// input byte odd, the rest is sealed as a header plaintext for a known user at the reader's own
// time, so the decoder behind the authentication is reached; otherwise the rest goes to the
// reader as it is. An accepted request's body is then read from what follows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "listener/sing_vmess/vmess_request.h"
#include "transport/vmess/fuzz_conn.h"

using namespace lunvo;
using namespace lunvo::listener::sing_vmess;
namespace vm = lunvo::transport::vmess;

namespace {

constexpr int64_t kNow = 1700000000;
const Key16 kUser = *vm::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b30811");

Task<void> drive(NetConnPtr in, std::vector<UserKey> users) {
  ReplayFilter replay;
  auto acc = co_await ReadRequestHeader(*in, users, kNow, replay);
  if (!acc) co_return;
  ServerConn conn(std::move(in), acc->Request);
  std::vector<std::byte> buf(4096);
  for (int i = 0; i < 100; ++i) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> input;
  if (data[0] & 1) {
    // The plaintext is at most what the 16-bit sealed length can announce.
    const size_t n = std::min<size_t>(size - 1, 0xffff);
    input = vm::SealAEADHeader(vm::CmdKey(kUser), std::span(data + 1, n), kNow, {1, 2, 3, 4}, {5, 6, 7, 8, 9, 10, 11, 12});
  } else {
    input.assign(data + 1, data + size);
  }
  asio::io_context io;
  auto conn = std::make_unique<vm::fuzzing::BytesConn>(input, io.get_executor());
  asio::co_spawn(io, drive(std::move(conn), {MakeUserKey("u", kUser)}), 
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  return 0;
}
