/*
 * Checks the table authenticator through NewAuthenticator, as callers get it, rather than by
 * building the class directly. One shared user list feeds a table of user and password pairs, each
 * run as a test of its own with a freshly built authenticator. Separate tests cover the name
 * listing, the null result for an empty list and the accept-all instance.
 */
#include "component/auth/auth.h"

#include <gtest/gtest.h>

namespace lunvo::component::auth {
namespace {

struct VerifyCase {
  std::string name;
  std::string user;
  std::string pass;
  bool want;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

// Two entries for "alice": the later password wins.
const std::vector<AuthUser> kUsers = {{"alice", "old"}, {"bob", "hunter2"}, {"alice", "s3cret"}, {"eve", ""}};

class VerifyTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, MatchesTable) {
  const auto auth = NewAuthenticator(kUsers);
  ASSERT_NE(auth, nullptr);
  const VerifyCase& c = GetParam();
  EXPECT_EQ(auth->Verify(c.user, c.pass), c.want);
}

// The embedded_nul case passes an explicit length of 8 so that the NUL stays in the string; a
// comparison that stopped at the NUL would accept it. The last argument names each test, so the
// names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Auth, VerifyTest,
    testing::Values(VerifyCase{"later_password", "alice", "s3cret", true},
                    VerifyCase{"earlier_password_rejected", "alice", "old", false},
                    VerifyCase{"other_user", "bob", "hunter2", true},
                    VerifyCase{"wrong_password", "bob", "hunter3", false},
                    VerifyCase{"prefix_of_password", "bob", "hunter", false},
                    VerifyCase{"password_with_suffix", "bob", "hunter22", false},
                    VerifyCase{"empty_password_user", "eve", "", true},
                    VerifyCase{"empty_password_mismatch", "eve", "x", false},
                    VerifyCase{"unknown_user", "mallory", "s3cret", false},
                    VerifyCase{"unknown_user_empty_password", "mallory", "", false},
                    VerifyCase{"user_case_matters", "Alice", "s3cret", false},
                    VerifyCase{"embedded_nul", "bob", std::string("hunter2\0", 8), false}),
    [](const auto& info) { return info.param.name; });

TEST(AuthenticatorTest, UsersInGivenOrderWithDuplicates) {
  const auto auth = NewAuthenticator(kUsers);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Users(), (std::vector<std::string>{"alice", "bob", "alice", "eve"}));
}

TEST(AuthenticatorTest, EmptyListMeansNoCheck) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(AuthenticatorTest, AlwaysValidAcceptsEveryone) {
  const auto& auth = AlwaysValid();
  EXPECT_TRUE(auth->Verify("anyone", "anything"));
  EXPECT_TRUE(auth->Verify("", ""));
  EXPECT_TRUE(auth->Users().empty());
}

}  // namespace
}  // namespace lunvo::component::auth
