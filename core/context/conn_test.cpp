#include "context/conn.h"

#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"

namespace lunvo::context {
namespace {

using namespace asio::experimental::awaitable_operators;

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class ConnContextTest : public testing::Test {
protected:
  Runtime rt{2};
};

TEST_F(ConnContextTest, WrapsTheConnectionForPeekingAndSharesTheMetadata) {
  auto [client, server] = common::net::deadline::Pipe(rt.executor());
  auto metadata = std::make_shared<constant::Metadata>();
  auto ctx = NewConnContext(std::move(server), metadata);
  EXPECT_EQ(ctx->Metadata().get(), metadata.get());
  EXPECT_FALSE(ctx->Conn().Peeked());

  auto* writer = client.get();
  auto [peeked, read] = RunSync(rt.executor(), [&]() -> Task<std::pair<std::string, std::string>> {
    const std::string_view hello = "hello";
    auto write = [&]() -> Task<Result<size_t>> { co_return co_await writer->Write(std::as_bytes(std::span(hello))); };
    auto sniff = [&]() -> Task<std::pair<std::string, std::string>> {
      auto [view, err] = co_await ctx->Conn().Peek(5);
      std::string p = err ? "error: " + err.message() : text(view);
      std::array<std::byte, 16> buf{};
      auto n = co_await ctx->Conn().Read(buf);
      co_return std::pair{p, n ? text(std::span(buf).first(*n)) : "error: " + n.error().message()};
    };
    auto [written, got] = co_await (write() && sniff());
    EXPECT_TRUE(written.has_value());
    co_return got;
  }());
  EXPECT_EQ(peeked, "hello");
  EXPECT_EQ(read, "hello") << "peeked bytes stay to be read";
  EXPECT_TRUE(ctx->Conn().Peeked());
}

TEST_F(ConnContextTest, KeepsABufferedConnectionAsItIs) {
  auto [client, server] = common::net::deadline::Pipe(rt.executor());
  common::net::BufferedConnPtr buffered = common::net::NewBufferedConn(std::move(server));
  auto* raw = buffered.get();
  auto ctx = NewConnContext(std::move(buffered), std::make_shared<constant::Metadata>());
  EXPECT_EQ(&ctx->Conn(), raw);
}

TEST_F(ConnContextTest, EveryContextGetsItsOwnVersion4Identifier) {
  auto metadata = std::make_shared<constant::Metadata>();
  auto [a1, a2] = common::net::deadline::Pipe(rt.executor());
  auto [b1, b2] = common::net::deadline::Pipe(rt.executor());
  auto first = NewConnContext(std::move(a2), metadata);
  auto second = NewConnContext(std::move(b2), metadata);
  EXPECT_NE(first->ID(), second->ID());
  EXPECT_EQ(first->ID().Version(), 4);
  EXPECT_EQ(second->ID().Version(), 4);
  EXPECT_EQ(first->ID().bytes[8] & 0xC0, 0x80);
  EXPECT_EQ(first->ID(), first->ID()) << "the identifier is fixed for the context's life";
}

}  // namespace
}  // namespace lunvo::context
