#include "component/resource/fetcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/base/clock.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/http_request.h"
#include "constant/path.h"
#include "common/base/testing/testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::component::resource {
namespace {

namespace fs = std::filesystem;
using lunvo::common::base::testing::Eventually;

// A file that cannot be opened reads as empty, so a check on its content fails instead of
// throwing.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Truncates the file in place and creates no parent folder. The data is flushed when the stream is
// destroyed on return, before the test goes on to load or serve it.
void writeAll(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A scratch data directory (the cache file lives there) and a parser that counts its runs and
// refuses content starting with "bad".
class FetcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/lunvo-fetcher-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    constant::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    // With the error_code overload a failed clean-up neither throws nor fails the test.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The lambda captures the fixture, so it is valid only while the test runs. The count goes up
  // before the refusal, so refused content counts as a parse too.
  Fetcher<std::string>::Parser parser() {
    return [this](std::span<const uint8_t> b) -> Result<std::string> {
      ++parses_;
      std::string s(b.begin(), b.end());
      if (s.starts_with("bad")) return Fail("parse refused");
      return s;
    };
  }
  // Appends without a lock: the fetcher makes these calls one at a time under its load mutex, and
  // tests read updates_ after waiting for the load that appends.
  Fetcher<std::string>::OnUpdate onUpdate() {
    return [this](const std::string& s) { updates_.push_back(s); };
  }
  template <typename T>
  T run(Task<T> t) {
    // Blocks the test thread until the task has finished on the default runtime, so what the load
    // wrote can be checked on the next line.
    return RunSync(DefaultRuntime().executor(), std::move(t));
  }

  std::string home_;
  // Atomic because the parser runs on the blocking pool while the test thread reads the count.
  std::atomic<int> parses_{0};
  std::vector<std::string> updates_;
};

// nginx serving /sub.txt from its root with ETags and the subscription header.
lunvo::testing::Nginx startServer() {
  // The log line ends with the request's If-None-Match, which is how tests tell a conditional
  // request from a plain one.
  return lunvo::testing::Nginx::StartWith(
      "    location = /sub.txt { add_header subscription-userinfo \"upload=1; download=2; total=3\" always; }\n",
      "  log_format lunvo '$request_uri $status \"$http_if_none_match\"';\n");
}


// nginx writes a request's access-log line after the response has gone out, so a test that
// reads the log right after its request waits (bounded) for the line it looks for.
std::string accessLogWith(const std::string& prefix, const std::string& needle) {
  std::string log;
  (void)Eventually([&] {
    std::ifstream f(prefix + "/access.log");
    log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return log.find(needle) != std::string::npos;
  });
  return log;
}

TEST_F(FetcherTest, ETagRevalidationThenChange) {
  auto nginx = startServer();
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  writeAll(nginx.prefix + "/www/sub.txt", "first");
  SetETag(true);
  const std::string copy = home_ + "/proxies/sub.yaml";
  std::string seenInfo;
  auto vehicle = std::make_shared<HTTPVehicle>(fmt::format("http://127.0.0.1:{}/sub.txt", nginx.port), copy, "",
                                               Headers{}, std::chrono::seconds(5), 0);
  vehicle->SetInRead([&](const http::Response& r) { seenInfo = r.Get("subscription-userinfo"); });
  auto f = Fetcher<std::string>::New("sub", Duration::zero(), vehicle, parser(), onUpdate());

  auto first = run(f->Initial());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(seenInfo, "upload=1; download=2; total=3");
  EXPECT_EQ(readAll(copy), "first");
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/proxies").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto hash = f->Hash();
  EXPECT_EQ(parses_.load(), 1);

  // Unchanged upstream: a conditional request, a 304, no parse and no new version.
  auto again = run(f->Update());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->same);
  EXPECT_EQ(parses_.load(), 1);
  EXPECT_EQ(f->Hash(), hash);
  const std::string log = accessLogWith(nginx.prefix, "/sub.txt 304 ");
  EXPECT_NE(log.find("/sub.txt 304 \"\\x22"), std::string::npos) << log;

  // A changed upstream is parsed, stored and handed over.
  // nginx's validators carry whole seconds: the new version is dated a few seconds later, as a
  // real edit would be, rather than waiting for the clock to move.
  const auto served = fs::last_write_time(nginx.prefix + "/www/sub.txt");
  writeAll(nginx.prefix + "/www/sub.txt", "second version");
  fs::last_write_time(nginx.prefix + "/www/sub.txt", served + std::chrono::seconds(5));
  auto changed = run(f->Update());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(changed->same);
  EXPECT_EQ(changed->content, "second version");
  EXPECT_NE(f->Hash(), hash);
  EXPECT_EQ(readAll(copy), "second version");
  EXPECT_EQ(updates_, (std::vector<std::string>{"first", "second version"}));
}

// With tags off the full body is downloaded each time, and the MD5 comparison in the load is what
// finds it unchanged.
TEST_F(FetcherTest, WithoutETagSupportNoConditionalRequest) {
  auto nginx = startServer();
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  writeAll(nginx.prefix + "/www/sub.txt", "same");
  SetETag(false);
  auto vehicle = std::make_shared<HTTPVehicle>(fmt::format("http://127.0.0.1:{}/sub.txt", nginx.port),
                                               home_ + "/copy", "", Headers{}, std::chrono::seconds(5), 0);
  auto f = Fetcher<std::string>::New("sub", Duration::zero(), vehicle, parser(), onUpdate());
  ASSERT_TRUE(run(f->Initial()));
  auto again = run(f->Update());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same);  // equal MD5: unchanged, although the body came again
  EXPECT_EQ(parses_.load(), 1);
  const std::string log = readAll(nginx.prefix + "/access.log");
  EXPECT_EQ(log.find(" 304 "), std::string::npos) << log;
  // No tag was stored for the URL either, so turning the switch off affects storing as well as
  // sending.
  EXPECT_TRUE(component::cachefile::Cache()->GetETagWithHash(vehicle->Url()).ETag.empty());
}

// The vehicle's last argument limits the body to 10 bytes: "small" has 5 and passes, the
// replacement has 26 and is refused. The read fails before any load starts, so hash, copy and
// updates stay as they were.
TEST_F(FetcherTest, OversizeBodyFailsAndKeepsContent) {
  auto nginx = startServer();
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  writeAll(nginx.prefix + "/www/sub.txt", "small");
  const std::string copy = home_ + "/copy";
  auto vehicle = std::make_shared<HTTPVehicle>(fmt::format("http://127.0.0.1:{}/sub.txt", nginx.port), copy, "",
                                               Headers{}, std::chrono::seconds(5), 10);
  auto f = Fetcher<std::string>::New("sub", Duration::zero(), vehicle, parser(), onUpdate());
  ASSERT_TRUE(run(f->Initial()));
  const auto hash = f->Hash();
  writeAll(nginx.prefix + "/www/sub.txt", "a body well over ten bytes");
  auto r = run(f->Update());
  EXPECT_FALSE(r);
  EXPECT_EQ(f->Hash(), hash);
  EXPECT_EQ(readAll(copy), "small");
  // The first load reset the count to 0 and the failed read added one.
  EXPECT_EQ(f->Backoff().Attempt(), 1);
  EXPECT_EQ(updates_, std::vector<std::string>{"small"});
}

TEST_F(FetcherTest, StatusOtherThan2xxFailsWithStatusLine) {
  auto nginx = startServer();
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  auto vehicle = std::make_shared<HTTPVehicle>(fmt::format("http://127.0.0.1:{}/absent", nginx.port),
                                               home_ + "/copy", "", Headers{}, std::chrono::seconds(5), 0);
  // Reads the vehicle directly, without a fetcher, so the error is the vehicle's own. The empty
  // hash stands for no earlier content.
  auto r = run(vehicle->Read(Context::Background(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "404 Not Found");
}

// A redirect to another host carries neither the URL's credentials nor the caller's headers.
TEST_F(FetcherTest, RedirectToOtherHostDropsCredentials) {
  const std::string logFormat = "  log_format lunvo '$request_uri auth=[$http_authorization] x=[$http_x_private]';\n";
  auto target = lunvo::testing::Nginx::StartWith("", logFormat, "127.0.0.2");
  if (target.port == 0) GTEST_SKIP() << "nginx unavailable";
  writeAll(target.prefix + "/www/sub.txt", "moved");
  // Two hops: /local redirects to /sub on the same server, and /sub redirects to the target. One
  // read thus covers both the hop that keeps the credentials and the one that drops them.
  auto origin = lunvo::testing::Nginx::StartWith(
      fmt::format("    location = /sub {{ return 302 http://127.0.0.2:{}/sub.txt; }}\n"
                  "    location = /local {{ return 302 /sub; }}\n",
                  target.port),
      logFormat);
  // An assertion and not a skip: the first server started, so nginx is known to be available.
  ASSERT_NE(origin.port, 0);
  Headers h{{"X-Private", {"secret-header"}}};
  auto vehicle = std::make_shared<HTTPVehicle>(fmt::format("http://user:pw@127.0.0.1:{}/local", origin.port),
                                               home_ + "/copy", "", h, std::chrono::seconds(5), 0);
  auto r = run(vehicle->Read(Context::Background(), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::string(r->first.begin(), r->first.end()), "moved");
  // The trailing space makes the needle match the second request, for /sub, and not the earlier
  // one for /local.
  const std::string originLog = accessLogWith(origin.prefix, "/sub ");
  // Same host: credentials and headers follow the local redirect.
  EXPECT_NE(originLog.find("/sub auth=[Basic dXNlcjpwdw==] x=[secret-header]"), std::string::npos) << originLog;
  const std::string targetLog = accessLogWith(target.prefix, "/sub.txt ");
  // nginx logs a dash for a header the request did not carry, so both must be missing here.
  EXPECT_NE(targetLog.find("/sub.txt auth=[-] x=[-]"), std::string::npos) << targetLog;
}

// A vehicle whose reads are scripted, for the pull loop's timing.
class ScriptedVehicle final : public constant::provider::Vehicle {
public:
  explicit ScriptedVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  std::string Url() const override { return "scripted"; }
  // Reporting HTTP makes the fetcher run a pull loop instead of a file watch and store what it
  // downloads.
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::HTTP; }
  // Nothing is awaited while the mutex is held, so the coroutine cannot resume on another thread
  // before unlocking it. A failing read is counted too.
  Task<Result<Content>> Read(Context, common::utils::HashType) override {
    std::lock_guard lk(mu);
    ++reads;
    if (body.empty()) co_return Fail("source down");
    std::vector<uint8_t> b(body.begin(), body.end());
    co_return Content{b, common::utils::MakeHash(std::span<const uint8_t>(b))};
  }
  Result<void> Write(std::span<const uint8_t> c) override { return safeWrite(path_, c); }

  std::mutex mu;
  std::string body;  // empty: the read fails
  // Guarded by mu, like body.
  int reads = 0;
  std::string path_;
};

// Shared by a fake wait function and its test: the durations the pull loop asked for, and a
// promise that the last wait fulfils. That wait must also return false to end the loop, since a
// second set_value would throw.
struct Waits {
  std::mutex mu;
  std::vector<Duration> seen;
  std::promise<void> done;
};

// With an interval of one hour the backoff starts from 10 seconds and doubles. Failures 1, 2 and 3
// give waits of 20, 40 and 80 seconds, and the success that follows brings back the full hour.
TEST_F(FetcherTest, PullLoopBacksOffTwentyFortyEighty) {
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  ScopedClock sc(clock);
  const std::string copy = home_ + "/copy";
  writeAll(copy, "cached");
  auto vehicle = std::make_shared<ScriptedVehicle>(copy);
  auto waits = std::make_shared<Waits>();
  // Each wait is recorded and passes at once on the fake clock; the source is down for the
  // three pulls after the first wait and back for the fourth.
  WaitFunc wait = [waits, clock, vehicle](Duration d, Context) -> Task<bool> {
    // The captures live in the lambda object, not in the coroutine frame. They last through the
    // wait because the pull loop holds the fetcher, which owns the function.
    std::lock_guard lk(waits->mu);
    waits->seen.push_back(d);
    // The clamp keeps a negative wait from moving the clock backwards.
    clock->Advance(std::max(d, Duration::zero()));
    const size_t n = waits->seen.size();
    {
      std::lock_guard vl(vehicle->mu);
      // Sets what the pull after this wait will find: nothing after waits 1 to 3, "fresh" after
      // wait 4. Wait 5 ends the loop, so its value is not read.
      vehicle->body = n == 4 ? "fresh" : "";
    }
    if (n == 5) {
      waits->done.set_value();
      co_return false;
    }
    co_return true;
  };
  auto f = Fetcher<std::string>::New("sub", std::chrono::hours(1), vehicle, parser(), onUpdate(), wait);
  auto first = run(f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "cached");
  // The time limit turns a stuck loop into a failure instead of a hang.
  ASSERT_EQ(waits->done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  using std::chrono::seconds;
  // The last wait fulfils the promise while it still holds this mutex, so locking here also waits
  // for it to let go.
  std::lock_guard lk(waits->mu);
  ASSERT_EQ(waits->seen.size(), 5u);
  // The copy is written just after the fake clock is fixed, so its age is near zero and may even
  // be slightly negative. The loop's min with the interval keeps the first wait from exceeding one
  // hour.
  EXPECT_LE(waits->seen[0], std::chrono::hours(1));
  EXPECT_GT(waits->seen[0], std::chrono::minutes(59));
  EXPECT_EQ(waits->seen[1], seconds(20));
  EXPECT_EQ(waits->seen[2], seconds(40));
  EXPECT_EQ(waits->seen[3], seconds(80));
  EXPECT_EQ(waits->seen[4], std::chrono::hours(1));
  EXPECT_EQ(updates_, (std::vector<std::string>{"cached", "fresh"}));
  f->Close();
}

// Initial returns the old copy at once and leaves the refresh to the pull loop, whose forced pull
// comes before its first wait.
TEST_F(FetcherTest, StaleCopyIsUsedThenRefreshedTwice) {
  lunvo::testing::LogCapture logs;
  // The file gets a real modification time while the clock runs two hours ahead, so the copy looks
  // two hours old against an interval of one.
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(2));
  ScopedClock sc(clock);
  const std::string copy = home_ + "/copy";
  writeAll(copy, "old");
  auto vehicle = std::make_shared<ScriptedVehicle>(copy);
  vehicle->body = "new";
  auto waits = std::make_shared<Waits>();
  WaitFunc wait = [waits](Duration d, Context) -> Task<bool> {
    std::lock_guard lk(waits->mu);
    waits->seen.push_back(d);
    // The second wait ends the loop, after the forced pull and the one that follows the first
    // wait.
    if (waits->seen.size() == 2) {
      waits->done.set_value();
      co_return false;
    }
    co_return true;
  };
  auto f = Fetcher<std::string>::New("sub", std::chrono::hours(1), vehicle, parser(), onUpdate(), wait);
  auto first = run(f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "old");
  ASSERT_EQ(waits->done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lk(waits->mu);
  // The loop takes the age before the forced pull, so the first wait is 1 h minus 2 h, about minus
  // one hour, and the next pull follows immediately.
  EXPECT_LT(waits->seen[0], Duration::zero());  // the copy's age exceeds the interval
  std::lock_guard vl(vehicle->mu);
  EXPECT_EQ(vehicle->reads, 2);  // the forced refresh, then the immediate pull
  EXPECT_EQ(readAll(copy), "new");
  const auto warnings = logs.Lines(log::LogLevel::Warning);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "[Provider] sub not updated for a long time, force refresh"),
            warnings.end());
  const auto infos = logs.Lines(log::LogLevel::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "[Provider] sub's content update"), infos.end());
  f->Close();
}

// The refused copy does not set the hash, so the content that Update brings is compared with
// nothing loaded and gets parsed and stored.
TEST_F(FetcherTest, BadCachedCopyFallsBackToUpdate) {
  const std::string copy = home_ + "/copy";
  writeAll(copy, "bad copy");
  auto vehicle = std::make_shared<ScriptedVehicle>(copy);
  vehicle->body = "good";
  auto f = Fetcher<std::string>::New("sub", Duration::zero(), vehicle, parser(), onUpdate());
  auto r = run(f->Initial());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "good");
  EXPECT_EQ(readAll(copy), "good");
}

// Update does not write back for a file vehicle, but SideUpdate asks for the write whatever the
// type.
TEST_F(FetcherTest, SideUpdateWritesEvenForFileVehicle) {
  const std::string path = home_ + "/list.yaml";
  writeAll(path, "one");
  auto f = Fetcher<std::string>::New("file", Duration::zero(), std::make_shared<FileVehicle>(path), parser(),
                                     onUpdate());
  ASSERT_TRUE(run(f->Initial()));
  // The same bytes as the file just loaded give the same MD5, so this ends before the parser.
  auto same = run(f->SideUpdate(std::vector<uint8_t>{'o', 'n', 'e'}));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same);
  auto other = run(f->SideUpdate(std::vector<uint8_t>{'t', 'w', 'o'}));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->same);
  EXPECT_EQ(readAll(path), "two");
  // One parse for the first load and one for "two". The write also changes the watched file, but a
  // pull started by that finds nothing new to parse.
  EXPECT_EQ(parses_.load(), 2);
  f->Close();
}

// A provider folder that is a link out of the home: neither the file vehicle's read, nor a
// side update's write, nor the initial copy may reach what lies behind it.
TEST_F(FetcherTest, FileVehicleRefusesALinkLeavingTheHome) {
  char tmpl[] = "/tmp/lunvo-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  writeAll(outside + "/list.yaml", "outside");
  // The path below lies inside the home by its text and leaves it only once the link is followed.
  fs::create_symlink(outside, home_ + "/providers");
  const std::string path = home_ + "/providers/list.yaml";
  auto vehicle = std::make_shared<FileVehicle>(path);
  auto read = run(vehicle->Read(Context::Background(), {}));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(constant::ErrNotSafePath())) << read.error().message();
  auto w = vehicle->Write(std::vector<uint8_t>{'n', 'e', 'w'});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(constant::ErrNotSafePath())) << w.error().message();
  auto f = Fetcher<std::string>::New("file", Duration::zero(), vehicle, parser(), onUpdate());
  EXPECT_FALSE(run(f->Initial()));
  // The load parses before it writes, so this content reaches the parser. The refused write then
  // returns before the hash is set or the owner called.
  EXPECT_FALSE(run(f->SideUpdate(std::vector<uint8_t>{'t', 'w', 'o'})));
  f->Close();
  EXPECT_EQ(parses_.load(), 1);  // only the side update's content; the outside copy never
  EXPECT_EQ(readAll(outside + "/list.yaml"), "outside");
  // A single entry shows that the refused writes left no temporary file behind the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  fs::remove_all(outside);
}

// A source whose reads take the body when they start and answer only once opened: a read
// still out while other content is handed over.
class GatedVehicle final : public constant::provider::Vehicle {
public:
  explicit GatedVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  std::string Url() const override { return "gated"; }
  // Taken from a member so that a test can turn the same source into a watched file.
  constant::provider::VehicleType Type() const override { return type; }
  Task<Result<Content>> Read(Context, common::utils::HashType) override {
    std::vector<uint8_t> b;
    {
      // The lock has its own scope so that it is released before the first co_await. Holding it
      // across a suspension could block the test thread and unlock on a different thread.
      std::lock_guard lk(mu);
      b.assign(body.begin(), body.end());
      // Counted after the body is copied, so a test that sees the count rise knows what that read
      // will return.
      ++started;
    }
    auto ex = co_await asio::this_coro::executor;
    // Waits on a short timer instead of blocking, which leaves the runtime's thread free for the
    // side update. The stop context is ignored, so a read stays out even after Close.
    while (!open.load()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      (void)co_await t.async_wait(use_result);
    }
    co_return Content{b, common::utils::MakeHash(std::span<const uint8_t>(b))};
  }
  Result<void> Write(std::span<const uint8_t> c) override { return safeWrite(path_, c); }

  std::mutex mu;
  std::string body;  // guarded by mu
  std::atomic<int> started{0};
  std::atomic<bool> open{true};
  std::string path_;
  constant::provider::VehicleType type = constant::provider::VehicleType::HTTP;
};

TEST_F(FetcherTest, ReadOutDuringASideUpdateIsNotAppliedOverIt) {
  const std::string copy = home_ + "/copy";
  auto vehicle = std::make_shared<GatedVehicle>(copy);
  vehicle->body = "one";
  auto f = Fetcher<std::string>::New("sub", Duration::zero(), vehicle, parser(), onUpdate());
  ASSERT_TRUE(run(f->Initial()));
  {
    std::lock_guard lk(vehicle->mu);
    vehicle->body = "stale";
  }
  vehicle->open = false;
  auto pending = asio::co_spawn(DefaultRuntime().executor(), f->Update(), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return vehicle->started.load() >= 2; }));
  ASSERT_EQ(vehicle->started.load(), 2);
  auto side = run(f->SideUpdate(std::vector<uint8_t>{'t', 'w', 'o'}));
  ASSERT_TRUE(side);
  EXPECT_FALSE(side->same);
  vehicle->open = true;
  auto late = pending.get();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->same) << "what the read took before the side update is older than it";
  EXPECT_FALSE(late->content);
  EXPECT_EQ(f->Hash(), common::utils::MakeHash(std::string_view("two")));
  EXPECT_EQ(updates_, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(readAll(copy), "two");
  // A read that starts after it is applied as usual.
  auto next = run(f->Update());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->same);
  EXPECT_EQ(updates_.back(), "stale");
  f->Close();
}

TEST_F(FetcherTest, FileWatchReloadsChangedFile) {
  const std::string path = home_ + "/watched.yaml";
  writeAll(path, "v1");
  auto f = Fetcher<std::string>::New("file", Duration::zero(), std::make_shared<FileVehicle>(path), parser(),
                                     onUpdate());
  ASSERT_TRUE(run(f->Initial()));
  const auto before = f->Hash();
  ASSERT_TRUE(safeWrite(path, std::vector<uint8_t>{'v', '2'}));  // replaced by rename
  EXPECT_TRUE(Eventually([&] { return f->Hash() != before; }));
  EXPECT_EQ(f->Hash(), common::utils::MakeHash(std::string_view("v2")));
  f->Close();
}

// The file watcher starts a pull and the owner closes and drops the fetcher while the pull is
// still out: the pull keeps the fetcher alive to its end, and applies nothing once closed.
TEST_F(FetcherTest, WatcherPullOutlivesItsOwnerAndAppliesNothingAfterClose) {
  const std::string path = home_ + "/watched.yaml";
  writeAll(path, "one");
  auto vehicle = std::make_shared<GatedVehicle>(path);
  vehicle->type = constant::provider::VehicleType::File;
  vehicle->open = false;
  {
    std::lock_guard lk(vehicle->mu);
    vehicle->body = "two";
  }
  auto f = Fetcher<std::string>::New("file", Duration::zero(), vehicle, parser(), onUpdate());
  ASSERT_TRUE(run(f->Initial()));  // from the copy on disk, with no read of the source
  ASSERT_EQ(parses_.load(), 1);
  ASSERT_TRUE(safeWrite(path, std::vector<uint8_t>{'t', 'w', 'o'}));
  EXPECT_TRUE(Eventually([&] { return vehicle->started.load() > 0; }));
  ASSERT_GT(vehicle->started.load(), 0) << "the watcher started no pull";
  std::weak_ptr<Fetcher<std::string>> weak = f;
  f->Close();
  f.reset();
  EXPECT_FALSE(weak.expired()) << "the pull that is out holds the fetcher";
  vehicle->open = true;
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(weak.expired()) << "the pull never ended";
  EXPECT_EQ(parses_.load(), 1) << "a closed fetcher parsed what a late pull brought";
  EXPECT_EQ(updates_, (std::vector<std::string>{"one"}));
}

TEST(SafeWrite, CreatesNestedFoldersAndReplacesWhole) {
  char tmpl[] = "/tmp/lunvo-safewrite-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/a/b/c/file";
  // There is no fixture here, so the test points the home at its own folder, which contains the
  // path to be written.
  constant::Path().SetHomeDir(tmpl);
  ASSERT_TRUE(safeWrite(path, std::vector<uint8_t>(1000, 'x')));
  // Far shorter than the 1000 bytes before it, so any remainder of the old content would show in
  // the check below.
  ASSERT_TRUE(safeWrite(path, std::vector<uint8_t>{'y'}));
  EXPECT_EQ(readAll(path), "y");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(std::string(tmpl) + "/a/b/c")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace lunvo::component::resource
