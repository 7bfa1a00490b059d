/*
 * Checks how UUIDs are made, printed and parsed. Random ones are tested for their fixed bits and
 * for being distinct within a thread, across threads and across a fork; name-based ones are
 * compared with known results. ParseUUID is run on accepted and refused spellings and on its exact
 * error texts, and UUIDMap on its choice between parsing and deriving. mustParse feeds known
 * values to several of these tests.
 */
#include "common/utils/uuid.h"

#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lunvo::common::utils {
namespace {

// ASSERT macros need a function returning void, so a bad text is recorded with EXPECT and the zero
// UUID is returned to let the caller go on.
UUID mustParse(std::string_view s) {
  auto u = ParseUUID(s);
  EXPECT_TRUE(u) << s;
  return u.value_or(UUID{});
}

TEST(UUIDTest, V4ShapeAndBits) {
  std::set<std::string> seen;
  // 200 identifiers take 3200 bytes, more than six of the 512-byte blocks they are cut from, so
  // refills are covered as well.
  for (int i = 0; i < 200; ++i) {
    const UUID u = NewUUIDV4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    // The mask keeps the top two bits, which must be 10, so the first digit of byte 8 is 8, 9, a
    // or b. It stands at text index 19, after 16 digits and 3 dashes; the version digit is at 14,
    // after 12 digits and 2 dashes.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    const std::string s = u.String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_EQ(mustParse(s), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Identifiers are drawn from a per-thread block: threads must not share one, and a forked child
// must not hand out the identifiers its parent is about to.
TEST(UUIDTest, V4DistinctAcrossThreadsAndFork) {
  // The outer vector has its full size before the threads start, so the captured references stay
  // valid, and each thread fills only its own list, so no lock is needed.
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& out : perThread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 100; ++i) out.push_back(NewUUIDV4().String());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : perThread) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 400u);

  (void)NewUUIDV4();  // this thread now holds a partly used block
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // A gtest failure recorded in the child's copy of memory would not reach the parent, so the
  // child reports through the pipe and its exit status. _exit leaves without running the exit
  // handlers inherited from the test program.
  if (pid == 0) {
    const UUID u = NewUUIDV4();
    const bool ok = ::write(fds[1], u.bytes.data(), u.bytes.size()) == ssize_t(u.bytes.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  UUID child;
  // The parent has closed its own write end by now, so if the child dies without writing, read
  // returns 0 and the assertion fails instead of blocking.
  ASSERT_EQ(::read(fds[0], child.bytes.data(), child.bytes.size()), ssize_t(child.bytes.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Parent and child left the fork with the same block and the same read position. Unless the
  // child draws a new block, its identifier equals the next one the parent makes, which is this
  // one, so the parent must not make another in between.
  EXPECT_NE(NewUUIDV4(), child);
}

struct V5Case {
  std::string name;
  std::string ns;
  std::string text;
  std::string want;
};
void PrintTo(const V5Case& c, std::ostream* os) { *os << c.name; }

class UUIDV5Test : public testing::TestWithParam<V5Case> {};

TEST_P(UUIDV5Test, PublishedVectors) {
  const V5Case& c = GetParam();
  EXPECT_EQ(NewUUIDV5(mustParse(c.ns), c.text).String(), c.want);
}

const std::string kDNS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kURL = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// Each expected text shows the overwritten bits: the third group starts with 5, and the fourth
// with 9 or b.
INSTANTIATE_TEST_SUITE_P(
    UUID, UUIDV5Test,
    testing::Values(V5Case{"dns_www_example_com", kDNS, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
                    V5Case{"dns_python_org", kDNS, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
                    V5Case{"url_python_org", kURL, "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"}),
    [](const auto& info) { return info.param.name; });

struct ParseCase {
  std::string name;
  std::string text;
  bool ok;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseUUIDTest : public testing::TestWithParam<ParseCase> {};

const std::string kCanonical = "2ed6657d-e927-568b-95e1-2665a8aea6a2";

TEST_P(ParseUUIDTest, AcceptedForms) {
  const ParseCase& c = GetParam();
  auto u = ParseUUID(c.text);
  // On a mismatch this prints whichever side exists, the UUID wrongly accepted or the error of a
  // text wrongly refused.
  ASSERT_EQ(u.has_value(), c.ok) << (u ? u->String() : u.error().message());
  if (c.ok) {
    EXPECT_EQ(u->String(), kCanonical);
  }
}

// Accepted rows all reduce to kCanonical, whatever their case or wrapping. The refused texts of
// 36, 38 and 45 characters pass the length switch and fail on their content; those of 8 and 0 fail
// on length alone.
INSTANTIATE_TEST_SUITE_P(
    UUID, ParseUUIDTest,
    testing::Values(ParseCase{"canonical", kCanonical, true},
                    ParseCase{"upper_case", "2ED6657D-E927-568B-95E1-2665A8AEA6A2", true},
                    ParseCase{"bare_hex", "2ed6657de927568b95e12665a8aea6a2", true},
                    ParseCase{"braces", "{" + kCanonical + "}", true},
                    ParseCase{"braces_bare", "{2ed6657de927568b95e12665a8aea6a2}", true},
                    ParseCase{"urn", "urn:uuid:" + kCanonical, true},
                    ParseCase{"urn_bare", "urn:uuid:2ed6657de927568b95e12665a8aea6a2", true},
                    ParseCase{"dash_misplaced", "2ed6657de-927-568b-95e1-2665a8aea6a2", false},
                    ParseCase{"bad_digit", "2ed6657d-e927-568b-95e1-2665a8aea6ag", false},
                    ParseCase{"open_brace_only", "{" + kCanonical + ")", false},
                    ParseCase{"urn_wrong_prefix", "urn:uuix:" + kCanonical, false},
                    ParseCase{"too_short", "2ed6657d", false},
                    ParseCase{"empty", "", false}),
    [](const auto& info) { return info.param.name; });

// A UUID is a credential: a malformed one is described by its length, never quoted.
TEST(ParseUUIDErrorTest, TextsGiveTheLengthNotTheValue) {
  // The length reported is that of the whole text as given, so the brace row says 38, not the 36
  // characters inside.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"2ed6657de-927-568b-95e1-2665a8aea6a2", "invalid UUID format (length 36)"},
      {"2ed6657d-e927-568b-95e1-2665a8aea6ag", "invalid UUID format (length 36)"},
      {"{" + kCanonical + ")", "invalid UUID format (length 38)"},
      {"urn:uuix:" + kCanonical, "invalid UUID format (length 45)"},
      {"2ed6657d", "invalid UUID length: 8"},
  };
  for (const auto& c : cases) {
    auto u = ParseUUID(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(UUIDMapTest, UUIDTextsMapToThemselvesOthersToV5) {
  const UUID u = mustParse(kCanonical);
  EXPECT_EQ(UUIDMap(kCanonical), u);
  EXPECT_EQ(UUIDMap("{" + kCanonical + "}"), u);
  EXPECT_EQ(UUIDMap("urn:uuid:" + kCanonical), u);

  // Eleven characters match no accepted length, so ParseUUID fails and UUIDMap derives a version-5
  // UUID, the same one on every call.
  const UUID a = UUIDMap("my-password");
  EXPECT_EQ(a, UUIDMap("my-password"));
  EXPECT_EQ(a, NewUUIDV5(UUID{}, "my-password"));
  EXPECT_NE(a, UUIDMap("my-password2"));
  const std::string s = a.String();
  EXPECT_EQ(s[14], '5');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
  EXPECT_EQ(a.Version(), 5);
}

}  // namespace
}  // namespace lunvo::common::utils
