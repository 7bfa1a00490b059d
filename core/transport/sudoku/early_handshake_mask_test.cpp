#include "transport/sudoku/early_handshake_mask.h"

#include <gtest/gtest.h>

#include "transport/sudoku/handshake_testing.h"
#include "transport/sudoku/httpmask/auth.h"
#include "transport/sudoku/httpmask/mask.h"

namespace lunvo::transport::sudoku {
namespace {

using common::base::testing::tcpPair;
using namespace testing;

// The tunnel's hooks as the tunnel calls them: the client's payload prepared by the server's
// hook, its answer handled, then both streams wrapped and carrying bytes.
TEST(SudokuMaskHooks, ClientAndServerHooksMeet) {
  for (const auto& keys : {Keys{}, patterned({"xpxvvpvv", "vxpvxvvp"})}) {
    auto [cc, sc] = configPair(keys, "aes-128-gcm", false);
    auto client = RunSync(ex(), NewHTTPMaskClientEarlyHandshake(cc));
    ASSERT_TRUE(client) << client.error().message();
    auto hook = NewHTTPMaskServerEarlyHandshake(sc);
    auto prepared = RunSync(ex(), hook->Prepare((*client)->RequestPayload));
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->UserHash, UserHashHex(KipUserHashFromKey(cc.Key)));
    EXPECT_FALSE((*client)->Ready());
    auto handled = RunSync(ex(), (*client)->HandleResponse(prepared->ResponsePayload));
    ASSERT_TRUE(handled) << handled.error().message();
    EXPECT_TRUE((*client)->Ready());
    // The same request again is a replay (with several tables the first table's error is the
    // one reported).
    auto again = RunSync(ex(), hook->Prepare((*client)->RequestPayload));
    ASSERT_FALSE(again);
    if (sc.Table) {
      EXPECT_EQ(again.error().message(), "replay detected");
    }
    auto [a, b] = tcpPair(DefaultRuntime().io());
    NetConnPtr ac = std::move(a), bc = std::move(b);
    auto cs = (*client)->WrapConn(ac);
    auto ss = prepared->WrapConn(bc);
    ASSERT_TRUE(cs && ss);
    const auto up = randomBytes(20000, 5);
    ASSERT_TRUE(writeAll(**cs, up));
    EXPECT_EQ(*readN(**ss, up.size()), up);
  }
}

}  // namespace
}  // namespace lunvo::transport::sudoku

namespace lunvo::transport::sudoku {
namespace {

// The client's early payload survives the trip through the opening request's query.
TEST(SudokuMaskHooks, EarlyPayloadSurvivesTheQuery) {
  auto [cc, sc] = testing::configPair(testing::patterned({"xpxvvpvv", "vxpvxvvp"}));
  auto client = RunSync(ex(), NewHTTPMaskClientEarlyHandshake(cc));
  ASSERT_TRUE(client);
  auto target = httpmask::SetEarlyDataQuery("/session", (*client)->RequestPayload);
  ASSERT_TRUE(target) << target.error().message();
  auto t = httpmask::ParseRequestTarget(*target);
  ASSERT_TRUE(t) << target->size();
  auto back = httpmask::ParseEarlyDataQuery(httpmask::ParseQuery(t->rawQuery));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (*client)->RequestPayload);
}

}  // namespace
}  // namespace lunvo::transport::sudoku
