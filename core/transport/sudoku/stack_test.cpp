#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <future>

#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs_conn.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku {
namespace {

using common::base::testing::tcpPair;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}

Task<Result<void>> writeInPieces(NetConn* c, std::shared_ptr<const std::vector<uint8_t>> data) {
  size_t off = 0, n = 1;
  while (off < data->size()) {
    n = std::min(data->size() - off, (n * 7 + 3) % 70000 + 1);
    auto w = co_await c->Write(std::as_bytes(std::span(*data).subspan(off, n)));
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return Result<void>{};
}

// 1 MiB through record layer over the obfuscation on a loopback TCP pair, the writer and the
// reader running at once on the engine's executors.
TEST(SudokuStack, MiBThroughRecordsOverHintsOnTcp) {
  const auto up = *NewTableWithCustom("stack-seed", "up_ascii_down_entropy", "xpxvvpvv");
  const auto psk = DerivePSKDirectionalBases("stack-seed");
  auto data = std::make_shared<const std::vector<uint8_t>>(testing::randomBytes(1 << 20, 77));
  enum Mode { kUplink, kPackedDownlink, kPureDownlink };
  for (Mode mode : {kUplink, kPackedDownlink, kPureDownlink}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto [a, b] = tcpPair(DefaultRuntime().io());
    NetConnPtr wObfs, rObfs;
    if (mode == kUplink) {
      wObfs = NewConn(std::move(a), up, 5, 20, false);
      rObfs = NewConn(std::move(b), up, 0, 0, true);
    } else if (mode == kPackedDownlink) {
      wObfs = NewPackedConn(std::move(a), up->Opposite(), 5, 20);
      rObfs = NewPackedConn(std::move(b), up->Opposite(), 0, 0);
    } else {
      wObfs = NewConn(std::move(a), up->Opposite(), 5, 20, false);
      rObfs = NewConn(std::move(b), up->Opposite(), 0, 0, false);
    }
    auto writer = std::move(*NewRecordConn(std::move(wObfs), "aes-128-gcm", psk.c2s, psk.s2c));
    auto reader = std::move(*NewRecordConn(std::move(rObfs), "aes-128-gcm", psk.s2c, psk.c2s));
    std::promise<Result<void>> done;
    auto fut = done.get_future();
    asio::co_spawn(testing::ex(), writeInPieces(writer.get(), data),
                   [&done](std::exception_ptr e, Result<void> r) {
                     done.set_value(e ? Fail("writer threw") : std::move(r));
                   });
    auto got = testing::readN(*reader, data->size(), 50000);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto w = fut.get();
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(sha256(*got), sha256(*data));
    ASSERT_TRUE(writer->Close());
    // The stream then ends cleanly for the reader.
    std::array<std::byte, 16> tail{};
    auto end = RunSync(testing::ex(), reader->Read(tail));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(errors::EOF_())) << end.error().message();
  }
}

}  // namespace
}  // namespace lunvo::transport::sudoku
