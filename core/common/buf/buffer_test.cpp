/*
 * Checks where a buffer's storage comes from, who owns it after moves and releases, and how
 * reserved rear room is accounted for. Storage identity is followed through raw data pointers: the
 * same address after a move, or from a later pool request, shows that the region was handed on
 * rather than copied or lost.
 */
#include "common/buf/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lunvo::buf {
namespace {

TEST(BufferTest, NewPacketIsAManagedClass8Region) {
  Buffer b = NewPacket();
  EXPECT_TRUE(b.IsManaged());
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.Start(), 0u);
  EXPECT_EQ(b.End(), 0u);
  std::byte* storage = b.Data();
  b.Release();
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b.Cap(), 0u);
  b.Release();  // a second release does nothing
  // 8193 bytes, one above 8192, still needs the 16384-byte class, so the pool is expected to hand
  // out the region just released.
  pool::Region r = pool::Get(8193);
  EXPECT_EQ(r.data(), storage);
  EXPECT_EQ(r.capacity(), 16384u);
}

struct SizeCase {
  std::string name;
  size_t n;
  bool managed;
  bool null;
};

class NewSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(NewSizeTest, PicksStorage) {
  const auto& c = GetParam();
  Buffer b = NewSize(c.n);
  EXPECT_EQ(b.IsManaged(), c.managed);
  EXPECT_EQ(b.IsNull(), c.null);
  EXPECT_EQ(b.Cap(), c.n);
  EXPECT_EQ(b.Len(), 0u);
}

// 65535 and 65536 sit on either side of the switch from pool to heap; 0 must give no storage at
// all.
INSTANTIATE_TEST_SUITE_P(Sizes, NewSizeTest,
                         testing::Values(SizeCase{"zero", 0, false, true}, SizeCase{"n100", 100, true, false},
                                         SizeCase{"n65535", 65535, true, false},
                                         SizeCase{"n65536_plain", 65536, false, false},
                                         SizeCase{"n100000_plain", 100000, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(BufferTest, AsAndWithShareTheCallersBytes) {
  std::vector<std::byte> bytes(8, std::byte{7});
  Buffer as = Buffer::As(std::span(bytes));
  EXPECT_FALSE(as.IsManaged());
  EXPECT_EQ(as.Data(), bytes.data());
  EXPECT_EQ(as.Len(), 8u);
  EXPECT_EQ(as.Cap(), 8u);
  Buffer with = Buffer::With(std::span(bytes));
  EXPECT_EQ(with.Len(), 0u);
  EXPECT_EQ(with.Cap(), 8u);
  const std::byte one[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  EXPECT_EQ(with.Write(one), 3u);
  EXPECT_EQ(bytes[2], std::byte{3});
  as.Release();
  with.Release();
  EXPECT_EQ(bytes[0], std::byte{1});  // releasing a view frees nothing
}

TEST(BufferTest, MovedFromBufferOwnsNothing) {
  Buffer a = NewPacket();
  std::byte* storage = a.Data();
  Buffer b = std::move(a);
  EXPECT_TRUE(a.IsNull());
  EXPECT_EQ(a.Cap(), 0u);
  EXPECT_FALSE(a.IsManaged());
  EXPECT_EQ(b.Data(), storage);
  Buffer c = NewSize(100);
  c = std::move(b);  // c's old region goes back; c now holds the packet
  EXPECT_EQ(c.Data(), storage);
  EXPECT_TRUE(b.IsNull());
}

TEST(BufferTest, RearHeadroomComesBackOnOverCap) {
  Buffer b = NewSize(64);
  b.Reserve(8);
  b.ReserveRear(16);
  EXPECT_EQ(b.FreeLen(), 64u - 8 - 16);
  std::vector<std::byte> fill(100, std::byte{1});
  // Content may run from offset 8 to the lowered capacity 48, so 40 of the 100 bytes fit; OverCap
  // then lifts the capacity back to 64.
  EXPECT_EQ(b.Write(fill), 40u);
  b.OverCap(16);
  EXPECT_EQ(b.FreeLen(), 16u);
  b.OverCap(16);  // nothing more was reserved
  EXPECT_EQ(b.Cap(), 64u);
}

TEST(BufferTest, ReleaseMultiReleasesEach) {
  std::vector<Buffer> bufs;
  bufs.push_back(NewPacket());
  bufs.push_back(NewSize(10));
  ReleaseMulti(bufs);
  for (auto& b : bufs) EXPECT_TRUE(b.IsNull());
}

TEST(BufferDeathTest, MustAbortsOnFirstError) {
  Must({Error(), Error()});  // nothing present: returns
  // The absent error in front is passed over, and the child process must die with the first
  // present one's text on stderr.
  EXPECT_DEATH(Must({Error(), Error::New("first failure"), Error::New("second")}), "first failure");
}

}  // namespace
}  // namespace lunvo::buf
