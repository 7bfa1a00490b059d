#include "common/pool/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo::pool {
namespace {

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(ByteBufferTest, PutBufferEmptiesAndKeepsStorage) {
  auto b = GetBuffer();
  ASSERT_EQ(b->Len(), 0u);
  b->WriteString(std::string(5000, 'x'));
  std::array<std::byte, 10> head{};
  ASSERT_TRUE(b->Read(head));
  ASSERT_TRUE(b->ReadByte());
  ByteBuffer* raw = b.get();
  size_t cap = b->Cap();
  ASSERT_GE(cap, 5000u);
  PutBuffer(std::move(b));
  EXPECT_EQ(b, nullptr);
  auto again = GetBuffer();
  ASSERT_EQ(again.get(), raw);  // the pool gives the last buffer back
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Cap(), cap);
  // No read record survives the pool: UnreadByte has nothing to step back over.
  EXPECT_FALSE(again->UnreadByte());
}

TEST(ByteBufferTest, DroppedHandleReturnsBufferToo) {
  ByteBuffer* raw = nullptr;
  {
    auto b = GetBuffer();
    raw = b.get();
    b->WriteString("abc");
  }  // a failing path that never calls PutBuffer still returns the buffer
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
}

TEST(ByteBufferTest, ReadOffsetAndUnreadByte) {
  ByteBuffer b;
  b.WriteString("hello");
  auto c = b.ReadByte();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::byte{'h'});
  ASSERT_TRUE(b.UnreadByte());
  EXPECT_FALSE(b.UnreadByte());
  EXPECT_EQ(text(b.Bytes()), "hello");
  std::array<std::byte, 3> out{};
  auto n = b.Read(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(b.UnreadByte());
  EXPECT_EQ(text(b.Bytes()), "lo");
  ASSERT_TRUE(b.Read(out));
  auto end = b.Read(out);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));
}

}  // namespace
}  // namespace lunvo::pool
