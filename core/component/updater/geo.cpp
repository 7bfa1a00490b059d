#include "component/updater/geo.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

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

// The engine's HTTP vehicle, which makes the request conditional on the entity tag the cache
// file holds for this address and the current file's hash (when ETag support is on).
Result<Content> defaultRead(const std::string& url, const std::string& path, const HashType& oldHash) {
  return RunSync(DefaultRuntime().executor(), vehicleRead(url, path, oldHash));
}

Result<Content> readContent(const std::string& url, const std::string& path, const HashType& oldHash) {
  ContentReader r;
  {
    std::lock_guard lk(readerMu);
    r = reader;
  }
  if (r) return r(url, oldHash);
  return defaultRead(url, path, oldHash);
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

Result<void> refresh(Kind k) {
  const char* name = info(k).name;
  const std::string path = kindPath(k);
  const HashType old = fileHash(path);
  auto content = readContent(info(k).url(), path, old);
  if (!content) return Fail(Errorf("can't download {} database file: %w", content.error(), name));
  if (content->Unchanged || (old.IsValid() && content->Hash == old)) return {};
  if (content->Body.empty()) return Failf("can't download {} database file: no data", name);
  auto r = checkAndReplace(k, path, content->Body);
  if (r || !r.error().message().starts_with("invalid")) afterWrite(k);
  return r;
}

}  // namespace

Result<void> UpdateMMDBWithPath(const std::string& path) { return updateWithPath(Kind::MMDB, path); }
Result<void> UpdateASNWithPath(const std::string& path) { return updateWithPath(Kind::ASN, path); }
Result<void> UpdateGeoIpWithPath(const std::string& path) { return updateWithPath(Kind::GeoIp, path); }
Result<void> UpdateGeoSiteWithPath(const std::string& path) {
  return updateWithPath(Kind::GeoSite, path);
}

Result<void> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (updating.exchange(true)) return Fail("GEO database is updating, skip");
  struct Clear {
    ~Clear() { updating = false; }
  } clear;
  log::Infoln("[GEO] Updating GEO database");

  std::vector<Kind> kinds;
  if (geodata::GeoIpEnable()) kinds.push_back(geodata::GeodataMode() ? Kind::GeoIp : Kind::MMDB);
  if (geodata::ASNEnable()) kinds.push_back(Kind::ASN);
  if (geodata::GeoSiteEnable()) kinds.push_back(Kind::GeoSite);

  std::mutex mu;
  Error first;
  {
    std::vector<std::jthread> tasks;
    for (Kind k : kinds) {
      tasks.emplace_back([k, &mu, &first] {
        auto r = refresh(k);
        if (!r) {
          std::lock_guard lk(mu);
          if (!first) first = r.error();
        }
      });
    }
  }
  if (first) {
    log::Errorln("[GEO] update GEO database error: {}", first.message());
    return Fail(first);
  }
  return {};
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
