#include "callback/callback_conn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "common/base/testing/testing.h"
#include "constant/adapter.h"

namespace lunvo::common::callback {
namespace {

// A proxied connection that records its chain and can be told to fail writes.
class FakeConn final : public base::testing::InertConn<constant::Conn> {
public:
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    ++writes;
    if (fail_next) {
      fail_next = false;
      co_return std::unexpected(write_error);
    }
    co_return b.size();
  }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain.push_back(a.Name());
    providers.push_back(a.ProxyInfo().ProviderName);
  }
  constant::Chain Chains() const override { return chain; }
  constant::Chain ProviderChains() const override { return providers; }
  std::string RemoteDestination() const override { return "example.com"; }

  int writes = 0, closes = 0;
  bool fail_next = false;
  Error write_error = Error::New("broken pipe");
  constant::Chain chain, providers;
};

class FakeAdapter final : public constant::ProxyAdapter {
public:
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
    co_return std::unexpected(Error::New("unused"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr) override {
    co_return std::unexpected(Error::New("unused"));
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override { return nlohmann::ordered_json::object(); }
  std::string Name() const override { return "node-a"; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    i.ProviderName = "sub";
    return i;
  }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType{}; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
};

using base::testing::bytes;

class CallbackConnTest : public testing::Test {
protected:
  Runtime rt{1};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
};

TEST_F(CallbackConnTest, FirstFailedWriteReachesTheCallbackOnce) {
  auto fake = std::make_unique<FakeConn>();
  auto* f = fake.get();
  f->fail_next = true;
  std::vector<Error> seen;
  auto c = NewFirstWriteCallBackConn(std::move(fake), [&](Error e) { seen.push_back(e); });
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_TRUE(c->ReaderReplaceable());
  auto r = run(c->Write(bytes("x")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(f->write_error));  // the caller gets the same error
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].SameAs(f->write_error));
  EXPECT_TRUE(c->WriterReplaceable());
  f->fail_next = true;
  EXPECT_FALSE(run(c->Write(bytes("y"))));
  EXPECT_TRUE(run(c->Write(bytes("z"))));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(f->writes, 3);
}

TEST_F(CallbackConnTest, FirstWriteBufferCountsAsTheFirstWrite) {
  std::vector<Error> seen;
  auto c = NewFirstWriteCallBackConn(std::make_unique<FakeConn>(), [&](Error e) { seen.push_back(e); });
  buf::Buffer b = buf::NewSize(8);
  b.Write(bytes("hi"));
  ASSERT_TRUE(run(c->WriteBuffer(std::move(b))));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]);  // success: an absent error
  ASSERT_TRUE(run(c->Write(bytes("again"))));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CallbackConnTest, CloseRunsTheFunctionOnceAndClosesEveryTime) {
  auto fake = std::make_unique<FakeConn>();
  auto* f = fake.get();
  std::atomic<int> runs{0};
  auto c = NewCloseCallbackConn(std::move(fake), [&] {
    EXPECT_EQ(f->closes, 0);  // before the wrapped connection is closed
    ++runs;
  });
  std::thread t([&] { (void)c->Close(); });
  (void)c->Close();
  t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(f->closes, 2);
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(c->WriterReplaceable());
}

TEST_F(CallbackConnTest, ChainOperationsReachTheWrappedConnection) {
  auto fake = std::make_unique<FakeConn>();
  auto* f = fake.get();
  auto c = NewCloseCallbackConn(NewFirstWriteCallBackConn(std::move(fake), {}), [] {});
  FakeAdapter adapter;
  c->AppendToChains(adapter);
  EXPECT_EQ(f->chain, constant::Chain{"node-a"});
  EXPECT_EQ(c->Chains(), constant::Chain{"node-a"});
  EXPECT_EQ(c->ProviderChains(), constant::Chain{"sub"});
  EXPECT_EQ(c->RemoteDestination(), "example.com");
}

// A proxied socket that counts closes and resolutions.
class FakePacketConn final : public base::testing::InertPacketConn<constant::PacketConn> {
public:
  Result<void> Close() override {
    ++closes;
    return {};
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"node-b"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return "1.1.1.1"; }
  Task<Result<void>> ResolveUDP(Context, constant::MetadataPtr) override {
    ++resolves;
    co_return Result<void>{};
  }
  int closes = 0, resolves = 0;
};

TEST_F(CallbackConnTest, PacketCloseRunsTheFunctionOnceAndForwardsTheRest) {
  auto fake = std::make_unique<FakePacketConn>();
  auto* f = fake.get();
  int runs = 0;
  auto c = NewCloseCallbackPacketConn(std::move(fake), [&] {
    EXPECT_EQ(f->closes, 0);  // before the wrapped socket is closed
    ++runs;
  });
  EXPECT_EQ(c->Chains(), constant::Chain{"node-b"});
  EXPECT_EQ(c->RemoteDestination(), "1.1.1.1");
  EXPECT_TRUE(run(c->ResolveUDP(Context::Background(), std::make_shared<constant::Metadata>())));
  EXPECT_EQ(f->resolves, 1);
  EXPECT_EQ(c->Upstream(), f);
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(f->closes, 2);
}

}  // namespace
}  // namespace lunvo::common::callback
