/*
 * Checks the release parser against fixed texts, and the system facts against what uname and the
 * compiler's macros say when the test is built and run. The second group therefore depends on the
 * machine and the build flags.
 */
#include "constant/features/version.h"

#include <sys/utsname.h>

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::constant::features {
namespace {

TEST(KernelReleaseTest, ParsesLeadingNumbers) {
  struct Row {
    std::string_view release;
    std::optional<SystemVersion> want;
  };
  // The second row shows a fourth number being ignored, and "6.x" that a bad minor still keeps the
  // major. Only an unreadable major gives nullopt.
  const std::vector<Row> rows = {
      {"6.1.0-18-amd64", SystemVersion{6, 1, 0}},
      {"5.15.90.1-microsoft-standard-WSL2", SystemVersion{5, 15, 90}},
      {"6.8.12", SystemVersion{6, 8, 12}},
      {"4.19", SystemVersion{4, 19, 0}},
      {"5.10-rc1", SystemVersion{5, 10, 0}},
      {"6", SystemVersion{6, 0, 0}},
      {"6.x", SystemVersion{6, 0, 0}},
      {"", std::nullopt},
      {"linux-6.1", std::nullopt},
      {"99999999999.1.1", std::nullopt},  // does not fit 32 bits
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.release);
    EXPECT_EQ(ParseKernelRelease(row.release), row.want);
  }
}

TEST(SystemFactsTest, KernelVersionIsTheRunningKernel) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(KernelVersion(), ParseKernelRelease(u.release).value_or(SystemVersion{}));
  // If the release were unreadable, both sides above would be zero and still agree; this check
  // rules that out.
  EXPECT_GT(KernelVersion().Major, 0u);
}

TEST(SystemFactsTest, NoWindowsVersionIsClaimed) { EXPECT_FALSE(WindowsVersion().has_value()); }

TEST(SystemFactsTest, BuildLevelFollowsTheTargetArchitecture) {
#if defined(__x86_64__)
  const std::string_view level = BuildLevel();
  // Stops the test before level[1] could be read from a shorter text.
  ASSERT_EQ(level.size(), 2u);
  EXPECT_EQ(level[0], 'v');
  EXPECT_GE(level[1], '1');
  EXPECT_LE(level[1], '4');
#if !defined(__SSE4_2__) && !defined(__AVX2__)
  EXPECT_EQ(level, "v1") << "a build without -march targets the base level";
#endif
#if defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  // Texts of equal length compare by their digit here, so "v3" and "v4" pass.
  EXPECT_GE(level, "v3");
#endif
#else
  EXPECT_EQ(BuildLevel(), "");
#endif
}

}  // namespace
}  // namespace lunvo::constant::features
