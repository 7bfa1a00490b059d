#include "component/updater/geo.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "component/geodata/fetch.h"
#include "component/geodata/geodata.h"
#include "component/geodata/loader.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "constant/safe_file.h"
#include "log/log.h"

namespace lunvo::component::updater {

namespace {

using common::utils::HashType;

enum class Kind { MMDB, ASN, GeoIp, GeoSite };

struct KindInfo {
  const char* name;  // as in the error texts
  std::string (*url)();
};

KindInfo info(Kind k) {
  switch (k) {
    case Kind::MMDB: return {"MMDB", geodata::MmdbUrl};
    case Kind::ASN: return {"ASN", geodata::ASNUrl};
    case Kind::GeoIp: return {"GeoIP", geodata::GeoIpUrl};
    case Kind::GeoSite: return {"GeoSite", geodata::GeoSiteUrl};
  }
  return {"", nullptr};
}

std::atomic<bool> autoUpdate{false};
std::atomic<int> updateInterval{0};
std::atomic<bool> updating{false};

std::mutex readerMu;
ContentReader reader;  // guarded by readerMu

// Large enough for any geodata file; a longer body fails the download rather than being cut.
constexpr int64_t kMaxDatabaseSize = int64_t(512) << 20;

Task<Result<Content>> vehicleRead(std::string url, std::string path, HashType oldHash) {
  resource::HTTPVehicle vehicle(std::move(url), std::move(path), "", {}, std::chrono::seconds(90),
                                kMaxDatabaseSize);
  Context ctx = Context::Background();  // named: no temporary inside the co_await (g++ 12)
  auto got = co_await vehicle.Read(ctx, oldHash);
  if (!got) co_return Fail(got.error());
  Content c;
  c.Body.assign(got->first.begin(), got->first.end());
  c.Hash = got->second;
  // The vehicle answers a 304 to its conditional request with no bytes and the old hash.
  c.Unchanged = c.Body.empty() && oldHash.IsValid() && c.Hash == oldHash;
  co_return c;
}

std::string kindPath(Kind k) {
  auto& p = constant::Path();
  switch (k) {
    case Kind::MMDB: return p.MMDB();
    case Kind::ASN: {
      auto s = p.ASN();
      return s.empty() ? constant::JoinPath({p.HomeDir(), p.ASNName()}) : s;
    }
    case Kind::GeoIp: return p.GeoIP();
    case Kind::GeoSite: return p.GeoSite();
  }
  return {};
}

// The hash of the file in place, read under the safe-path rule: a link that leads out of the
// data directory counts as no file, so the download replaces the link instead of being compared
// with (and skipped for) whatever lies outside.
HashType fileHash(const std::string& path) {
  auto s = constant::ReadSafeFile(constant::Path(), path);
  if (!s) return {};
  return common::utils::MakeHash(std::string_view(*s));
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes body to a temporary file beside path, checks it for its kind and renames it over
// path. A file that fails the check is removed and the old file stays.
Result<void> checkAndReplace(Kind k, const std::string& path, const std::string& body) {
  const char* name = info(k).name;
  if (k == Kind::GeoIp || k == Kind::GeoSite) {
    geodata::StandardLoader std_;
    Result<void> ok;
    if (k == Kind::GeoIp) {
      if (auto r = std_.LoadIPByBytes(bytes(body), "cn"); !r) ok = Fail(r.error());
    } else {
      if (auto r = std_.LoadSiteByBytes(bytes(body), "cn"); !r) ok = Fail(r.error());
    }
    if (!ok) return Failf("invalid {} database file: {}", name, ok.error().message());
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Errorf("can't save {} database file: %w", SysError("open " + path, errno), name));
  ::close(fd);
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto w = geodata::WriteFileAtomic(tmp, body); !w) {
    cleanup();
    return Fail(Errorf("can't save {} database file: %w", w.error(), name));
  }
  if ((k == Kind::MMDB || k == Kind::ASN)) {
    auto db = mmdb::Database::Open(tmp);
    if (!db) {
      cleanup();
      return Failf("invalid {} database file: {}", name, db.error().message());
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return Fail(Errorf("can't save {} database file: %w", SysError("rename " + path, e), name));
  }
  return {};
}

void afterWrite(Kind k) {
  switch (k) {
    case Kind::MMDB: mmdb::ReloadIP(); break;
    case Kind::ASN: mmdb::ReloadASN(); break;
    case Kind::GeoIp: geodata::ClearGeoIPCache(); break;
    case Kind::GeoSite: geodata::ClearGeoSiteCache(); break;
  }
}

Result<void> updateWithPath(Kind k, const std::string& path) {
  const char* name = info(k).name;
  auto body = geodata::FetchBody(info(k).url(), std::chrono::seconds(90));
  Result<void> r;
  if (!body) {
    r = Fail(Errorf("can't download {} database file: %w", body.error(), name));
  } else {
    r = checkAndReplace(k, path, *body);
  }
  if (k == Kind::MMDB || k == Kind::ASN) afterWrite(k);
  return r;
}

// One kind's refresh. The download waits on the caller's executor; only the file work and a
// read step that tests put in place (a plain function, which may block) take a blocking-pool
// thread, each for its own call, so no pool thread waits on other work of the pool.
Task<Result<void>> refresh(Kind k) {
  const char* name = info(k).name;
  const std::string path = kindPath(k);
  auto hashOld = [path] { return fileHash(path); };  // named: no temporary inside the co_await (g++ 12)
  const HashType old = co_await RunBlocking(std::move(hashOld));
  ContentReader custom;
  {
    std::lock_guard lk(readerMu);
    custom = reader;
  }
  std::string url = info(k).url();
  Result<Content> content;
  if (custom) {
    auto read = [custom, url, old]() -> Result<Content> { return custom(url, old); };
    content = co_await RunBlocking(std::move(read));
  } else {
    content = co_await vehicleRead(std::move(url), path, old);
  }
  if (!content) co_return Fail(Errorf("can't download {} database file: %w", content.error(), name));
  if (content->Unchanged || (old.IsValid() && content->Hash == old)) co_return Result<void>{};
  if (content->Body.empty()) co_return Failf("can't download {} database file: no data", name);
  auto replace = [k, path, body = std::move(content->Body)]() -> Result<void> {
    auto r = checkAndReplace(k, path, body);
    if (r || !r.error().message().starts_with("invalid")) afterWrite(k);
    return r;
  };
  co_return co_await RunBlocking(std::move(replace));
}

// What the kinds of one update share: the first error, the kinds still running and the wake-up
// of the awaiting caller. The last kind to end clears the update-running flag, so an update
// whose caller stopped waiting still refuses a second one until its work is done.
struct UpdateRun {
  explicit UpdateRun(const asio::any_io_executor& ex, size_t kinds) : done(ex, 1), left(kinds) {}
  ~UpdateRun() { updating = false; }
  Signal done;
  std::mutex mu;
  Error first;  // guarded by mu
  size_t left;  // guarded by mu
};

Task<void> refreshInto(Kind k, std::shared_ptr<UpdateRun> run) {
  auto r = co_await refresh(k);
  std::lock_guard lk(run->mu);
  if (!r && !run->first) run->first = r.error();
  if (--run->left == 0) run->done.try_send(error_code{});
}

}  // namespace

Result<void> UpdateMMDBWithPath(const std::string& path) { return updateWithPath(Kind::MMDB, path); }
Result<void> UpdateASNWithPath(const std::string& path) { return updateWithPath(Kind::ASN, path); }
Result<void> UpdateGeoIpWithPath(const std::string& path) { return updateWithPath(Kind::GeoIp, path); }
Result<void> UpdateGeoSiteWithPath(const std::string& path) {
  return updateWithPath(Kind::GeoSite, path);
}

Task<Result<void>> UpdateGeoDatabasesTask() {
  co_await QuietCancellation();
  log::Infoln("[GEO] Start updating GEO database");
  if (updating.exchange(true)) co_return Fail("GEO database is updating, skip");
  log::Infoln("[GEO] Updating GEO database");

  std::vector<Kind> kinds;
  if (geodata::GeoIpEnable()) kinds.push_back(geodata::GeodataMode() ? Kind::GeoIp : Kind::MMDB);
  if (geodata::ASNEnable()) kinds.push_back(Kind::ASN);
  if (geodata::GeoSiteEnable()) kinds.push_back(Kind::GeoSite);
  if (kinds.empty()) {
    updating = false;
    co_return Result<void>{};
  }

  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<UpdateRun>(ex, kinds.size());
  // The kinds run as tasks of their own beside each other on the caller's executor.
  for (Kind k : kinds) asio::co_spawn(ex, refreshInto(k, run), logOnError);
  auto [ec] = co_await run->done.async_receive(use_result);
  if (ec) co_return Fail(errors::Canceled());
  Error first;
  {
    std::lock_guard lk(run->mu);
    first = run->first;
  }
  if (first) {
    log::Errorln("[GEO] update GEO database error: {}", first.message());
    co_return Fail(first);
  }
  co_return Result<void>{};
}

Result<void> UpdateGeoDatabases() {
  return RunSync(DefaultRuntime().control(), UpdateGeoDatabasesTask());
}

void SetGeoAutoUpdate(bool on) { autoUpdate = on; }
bool GeoAutoUpdate() { return autoUpdate; }
void SetGeoUpdateInterval(int hours) { updateInterval = hours; }
int GeoUpdateInterval() { return updateInterval; }

void SetContentReader(ContentReader r) {
  std::lock_guard lk(readerMu);
  reader = std::move(r);
}

}  // namespace lunvo::component::updater
