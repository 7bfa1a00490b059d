/*
 * Keeps the geodata settings, makes sure the data files exist and load, and builds the domain and
 * IP matchers that rules use. The Init functions download a missing file, check it, and replace a
 * broken one once; GeoSite.dat and GeoIP.dat are checked by loading a matcher through the same
 * caches that serve rules, so a replaced file needs its cache cleared before the second check.
 * Matchers are built on first demand and shared between callers. InstallGeoData exposes these
 * functions to the rest of the engine through the constant::GeoData interface.
 */
#include "component/geodata/geodata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/singleflight/singleflight.h"
#include "component/geodata/fetch.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "log/log.h"

namespace lunvo::component::geodata {

namespace {

// Written and read through write, read and ResetForTest, which hold mu.
struct Settings {
  std::mutex mu;
  bool geodataMode = false;
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  std::string geoIpUrl, mmdbUrl, asnUrl, geoSiteUrl;
};

// A function-local static is constructed on first use, so other static initialisers may call the
// setters.
Settings& settings() {
  static Settings s;
  return s;
}

// Returns a copy, so the caller holds no lock. Two reads are two separate lockings, and a setter
// may run between them.
template <typename T>
T read(T Settings::*field) {
  auto& s = settings();
  std::lock_guard lk(s.mu);
  return s.*field;
}

// T is deduced from both arguments, so a string setting needs a real std::string; a literal would
// not compile.
template <typename T>
void write(T Settings::*field, T v) {
  auto& s = settings();
  std::lock_guard lk(s.mu);
  s.*field = std::move(v);
}

// Set as soon as an Init function is called, even if it then fails: they tell that the data is
// wanted, not that it is ready.
std::atomic<bool> geoIpMark{false}, geoSiteMark{false}, asnMark{false};

// Held through download and check, so a second caller waits for the first and then finds the file
// verified.
std::mutex geoSiteMu, geoIpMu, asnMu;
bool geoSiteVerified = false;  // guarded by geoSiteMu
bool asnVerified = false;      // guarded by asnMu
// One variable covers both kinds, so changing the mode forces a new check. With state 1 and
// geodata mode turned off, InitGeoIP sees a value other than 2, checks the database and stores 2;
// turning the mode on again checks the list once more.
int countryState = 0;          // guarded by geoIpMu: 0 none, 1 GeoIP list, 2 country database

// sites is keyed by list name, siteMatchers by list name plus attributes, and ipMatchers by
// country code. StoreResult keeps results for later callers, so changed files show up only after a
// Reset.
struct Caches {
  common::singleflight::Group<std::vector<Domain>> sites;
  common::singleflight::Group<DomainMatcherPtr> siteMatchers;
  common::singleflight::Group<IPMatcherPtr> ipMatchers;
  Caches() {
    sites.StoreResult = true;
    siteMatchers.StoreResult = true;
    ipMatchers.StoreResult = true;
  }
};

Caches& caches() {
  static Caches c;
  return c;
}

// Errors other than ENOENT count as present, so an unreadable directory, for instance, does not
// set off a download.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A file that is already gone counts as removed.
Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove " + path, errno));
  return {};
}

// The casts matter: isspace is undefined for negative char values, which bytes above 127 can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(uint8_t(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(uint8_t(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void SetGeodataMode(bool on) { write(&Settings::geodataMode, on); }
bool GeodataMode() { return read(&Settings::geodataMode); }
void SetLoader(std::string_view name) {
  // Names other than the short form are stored as given, without a check.
  write(&Settings::loader, name == "memc" ? std::string("memconservative") : std::string(name));
}
std::string LoaderName() { return read(&Settings::loader); }
void SetSiteMatcher(std::string_view name) {
  write(&Settings::siteMatcher,
        std::string(name == "mph" || name == "hybrid" ? "mph" : "succinct"));
}
std::string SiteMatcher() { return read(&Settings::siteMatcher); }
void SetGeoIpUrl(std::string url) { write(&Settings::geoIpUrl, std::move(url)); }
void SetMmdbUrl(std::string url) { write(&Settings::mmdbUrl, std::move(url)); }
void SetASNUrl(std::string url) { write(&Settings::asnUrl, std::move(url)); }
void SetGeoSiteUrl(std::string url) { write(&Settings::geoSiteUrl, std::move(url)); }
std::string GeoIpUrl() { return read(&Settings::geoIpUrl); }
std::string MmdbUrl() { return read(&Settings::mmdbUrl); }
std::string ASNUrl() { return read(&Settings::asnUrl); }
std::string GeoSiteUrl() { return read(&Settings::geoSiteUrl); }

bool GeoIpEnable() { return geoIpMark.load(); }
bool GeoSiteEnable() { return geoSiteMark.load(); }
bool ASNEnable() { return asnMark.load(); }

// Blocks for as long as a download takes. An error leaves geoSiteVerified false, so the next call
// goes through the check again.
Result<void> InitGeoSite() {
  geoSiteMark = true;
  std::lock_guard lk(geoSiteMu);
  const std::string path = constant::Path().GeoSite();
  if (!exists(path)) {
    log::Infoln("Can't find GeoSite.dat, start download");
    if (auto r = DownloadToPath(GeoSiteUrl(), path); !r) {
      return Failf("can't download GeoSite.dat: {}", r.error().message());
    }
    log::Infoln("Download GeoSite.dat finish");
    // An earlier check says nothing about the file just downloaded.
    geoSiteVerified = false;
  }
  if (!geoSiteVerified) {
    if (auto v = Verify(constant::Path().GeoSiteName()); !v) {
      log::Warnln("GeoSite.dat invalid, remove and download: {}", v.error().message());
      if (auto r = removeFile(path); !r) {
        return Failf("can't remove invalid GeoSite.dat: {}", r.error().message());
      }
      if (auto r = DownloadToPath(GeoSiteUrl(), path); !r) {
        return Failf("can't download GeoSite.dat: {}", r.error().message());
      }
      // The second copy must pass the same check; otherwise a broken file would be taken as
      // verified and every rule built on it would fail at match time.
      ClearGeoSiteCache();
      if (auto again = Verify(constant::Path().GeoSiteName()); !again) {
        return Failf("can't download GeoSite.dat: {}", again.error().message());
      }
    }
    geoSiteVerified = true;
  }
  return {};
}

// Geodata mode decides which file serves country rules: the GeoIP list or the MMDB database. One
// call prepares only the file of the current mode.
Result<void> InitGeoIP() {
  geoIpMark = true;
  std::lock_guard lk(geoIpMu);
  if (GeodataMode()) {
    const std::string path = constant::Path().GeoIP();
    if (!exists(path)) {
      log::Infoln("Can't find GeoIP.dat, start download");
      if (auto r = DownloadToPath(GeoIpUrl(), path); !r) {
        return Failf("can't download GeoIP.dat: {}", r.error().message());
      }
      log::Infoln("Download GeoIP.dat finish");
      // Forces the check below for the new file.
      countryState = 0;
    }
    if (countryState != 1) {
      if (auto v = Verify(constant::Path().GeoIPName()); !v) {
        log::Warnln("GeoIP.dat invalid, remove and download: {}", v.error().message());
        if (auto r = removeFile(path); !r) {
          return Failf("can't remove invalid GeoIP.dat: {}", r.error().message());
        }
        if (auto r = DownloadToPath(GeoIpUrl(), path); !r) {
          return Failf("can't download GeoIP.dat: {}", r.error().message());
        }
        // Without this the second Verify could be answered from the cache instead of the new file.
        ClearGeoIPCache();
        if (auto again = Verify(constant::Path().GeoIPName()); !again) {
          return Failf("can't download GeoIP.dat: {}", again.error().message());
        }
      }
      countryState = 1;
    }
    return {};
  }
  const std::string path = constant::Path().MMDB();
  if (!exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto r = DownloadToPath(MmdbUrl(), path); !r) {
      return Failf("can't download MMDB: {}", r.error().message());
    }
  }
  if (countryState != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto r = removeFile(path); !r) {
        return Failf("can't remove invalid MMDB: {}", r.error().message());
      }
      if (auto r = DownloadToPath(MmdbUrl(), path); !r) {
        return Failf("can't download MMDB: {}", r.error().message());
      }
      if (!mmdb::Verify(path)) return Fail("can't download MMDB: not a MaxMind database");
    }
    mmdb::ReloadIP();  // the reader opens the checked file on its next use
    countryState = 2;
  }
  return {};
}

Result<void> InitASN() {
  asnMark = true;
  std::lock_guard lk(asnMu);
  std::string path = constant::Path().ASN();
  // With no ASN path known, the default name in the home directory serves both as the place to
  // look and as the download target.
  if (path.empty()) path = constant::JoinPath({constant::Path().HomeDir(), constant::Path().ASNName()});
  if (!exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto r = DownloadToPath(ASNUrl(), path); !r) {
      return Failf("can't download ASN.mmdb: {}", r.error().message());
    }
    log::Infoln("Download ASN.mmdb finish");
    asnVerified = false;
  }
  if (!asnVerified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto r = removeFile(path); !r) {
        return Failf("can't remove invalid ASN: {}", r.error().message());
      }
      if (auto r = DownloadToPath(ASNUrl(), path); !r) {
        return Failf("can't download ASN: {}", r.error().message());
      }
      if (!mmdb::Verify(path)) return Fail("can't download ASN: not a MaxMind database");
    }
    // Makes the ASN reader drop what it had open, now that the file has passed its check.
    mmdb::ReloadASN();
    asnVerified = true;
  }
  return {};
}

// A file passes when its "CN" matcher can be built, so a well-formed file without that list is
// refused as well. Names are compared with the current file names of constant::Path, not with full
// paths.
Result<void> Verify(std::string_view name) {
  if (name == constant::Path().GeoSiteName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (name == constant::Path().GeoIPName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail("not support name");
}

Result<std::vector<Domain>> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::Path().GeoSiteName(), list);
}

Result<std::vector<CIDR>> Loader::LoadGeoIP(std::string_view code) {
  return impl_->LoadIPByPath(constant::Path().GeoIPName(), code);
}

Result<Loader> GetGeoDataLoader(std::string_view name) {
  auto impl = CreateLoaderImplementation(name);
  if (!impl) return Fail(impl.error());
  // The Loader takes over the implementation.
  return Loader(std::move(*impl));
}

// Accepts a list name with an optional leading "!" for negation and attributes after "@". For
// "!CN@Ads@" the code becomes "cn@ads@", the parts are "cn", "ads" and "", the empty one is
// dropped, and the key is "cn@ads".
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view codeIn) {
  if (codeIn.empty() || codeIn == "!") return Fail("country code could not be empty");
  bool neg = false;
  if (codeIn.front() == '!') {
    neg = true;
    codeIn.remove_prefix(1);
  }
  const std::string code = ToLower(codeIn);
  std::vector<std::string> parts;
  // Splits at each "@": "cn@ads@x" has them at 2 and 6, which gives "cn", "ads" and "x". The last
  // part is pushed before the loop ends, so parts has at least one element.
  for (size_t start = 0;;) {
    size_t at = code.find('@', start);
    parts.push_back(code.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string listName = trim(parts[0]);
  std::vector<std::string> attrs;
  for (size_t i = 1; i < parts.size(); ++i) {
    auto a = trim(parts[i]);
    if (!a.empty()) attrs.push_back(ToLower(a));
  }
  // Reached by input such as "!@ads", which passes the first check but names no list.
  if (listName.empty()) return Failf("empty listname in rule: {}", code);

  std::string key = listName;
  if (!attrs.empty()) {
    key += "@";
    // Attributes keep the order of the rule, so "cn@ads@x" and "cn@x@ads" select the same domains
    // but are cached separately.
    for (size_t i = 0; i < attrs.size(); ++i) key += (i ? "," : "") + attrs[i];
  }
  auto& c = caches();
  // The key leaves out the "!", so a rule and its negation share one matcher.
  auto res = c.siteMatchers.Do(key, [&]() -> Result<DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: {}", key);
    // A group of its own for the raw list lets "cn" and "cn@ads" share one parse of the file.
    auto list = c.sites.Do(listName, [&]() -> Result<std::vector<Domain>> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      return loader->LoadGeoSite(listName);
    });
    if (list.Err) {
      // Results are stored, errors included; forgetting a failed one lets a later call try again,
      // for example after a new download.
      if (!list.Shared) c.sites.Forget(listName);
      return Fail(list.Err);
    }
    std::vector<Domain> selected;
    if (!attrs.empty()) {
      for (const auto& d : list.Val) {
        // A domain must carry each requested attribute, compared without regard to case. For
        // "cn@ads@x" a domain marked "Ads" and "x" is kept, one marked only "ads" is not.
        bool all = true;
        for (const auto& a : attrs) {
          bool found = false;
          for (const auto& da : d.attribute) found = found || EqualFold(da.key, a);
          all = all && found;
        }
        if (all) selected.push_back(d);
      }
      // Not an error: the matcher is then built from an empty selection.
      if (selected.empty()) log::Warnln("attribute match no rule: geosite: {}", code);
    } else {
      // Input such as "cn@" ends up here and selects the whole list.
      if (code.find('@') != std::string::npos) log::Warnln("empty attribute list: {}", code);
      selected = list.Val;
    }
    if (SiteMatcher() == "mph") return NewMphMatcherGroup(selected);
    return NewSuccinctMatcherGroup(selected);
  });
  if (res.Err) {
    if (!res.Shared) c.siteMatchers.Forget(key);
    return Fail(res.Err);
  }
  // The wrapper is made anew for each call; the cache holds the plain matcher.
  if (neg) return NewNotDomainMatcherGroup(res.Val);
  return res.Val;
}

// Unlike site codes, these have no attributes and are not trimmed, so "@" and spaces stay part of
// the code. "!US" is cached as "us" and negated at the end.
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view codeIn) {
  if (codeIn.empty()) return Fail("country code could not be empty");
  bool neg = false;
  if (codeIn.front() == '!') {
    neg = true;
    codeIn.remove_prefix(1);
  }
  const std::string code = ToLower(codeIn);
  auto& c = caches();
  auto res = c.ipMatchers.Do(code, [&]() -> Result<IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: {}", code);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto list = loader->LoadGeoIP(code);
    if (!list) return Fail(list.error());
    return NewGeoIPMatcher(*list);
  });
  if (res.Err) {
    if (!res.Shared) {
      c.ipMatchers.Forget(code);
      log::Warnln("Load GeoIP rule: {}", code);
    }
    return Fail(res.Err);
  }
  if (neg) return NewNotIpMatcherGroup(res.Val);
  return res.Val;
}

// Both groups must go: a stored matcher would otherwise keep serving the old list.
void ClearGeoSiteCache() {
  caches().sites.Reset();
  caches().siteMatchers.Reset();
}

void ClearGeoIPCache() { caches().ipMatchers.Reset(); }

namespace {

// The geodata:: prefix is needed in these methods: without it the name would find the method
// itself and recurse without end.
class EngineGeoData final : public constant::GeoData {
public:
  Result<void> InitGeoSite() override { return geodata::InitGeoSite(); }
  Result<constant::GeoSiteMatcherPtr> LoadGeoSiteMatcher(std::string_view code) override {
    return geodata::LoadGeoSiteMatcher(code);
  }
  Result<void> InitGeoIP() override { return geodata::InitGeoIP(); }
  bool GeodataMode() const override { return geodata::GeodataMode(); }
  Result<constant::GeoIPMatcherPtr> LoadGeoIPMatcher(std::string_view code) override {
    return geodata::LoadGeoIPMatcher(code);
  }
  std::vector<std::string> LookupCode(const IpAddr& ip) override {
    // The reader is asked for on each call rather than kept as a member.
    return mmdb::IPInstance()->LookupCode(ip);
  }
  Result<void> InitASN() override { return geodata::InitASN(); }
  std::pair<std::string, std::string> LookupASN(const IpAddr& ip) override {
    return mmdb::ASNInstance()->LookupASN(ip);
  }
};

}  // namespace

void InstallGeoData() { constant::SetDefaultGeoData(std::make_shared<EngineGeoData>()); }

// Takes the mutexes one after another and never holds two, so it cannot deadlock with the Init
// functions, which read settings while holding their own.
void ResetForTest() {
  {
    auto& s = settings();
    std::lock_guard lk(s.mu);
    s.geodataMode = false;
    s.loader = "memconservative";
    s.siteMatcher = "succinct";
    s.geoIpUrl = s.mmdbUrl = s.asnUrl = s.geoSiteUrl = "";
  }
  geoIpMark = geoSiteMark = asnMark = false;
  {
    std::lock_guard a(geoSiteMu);
    geoSiteVerified = false;
  }
  {
    std::lock_guard a(geoIpMu);
    countryState = 0;
  }
  {
    std::lock_guard a(asnMu);
    asnVerified = false;
  }
  // Cached matchers came from the previous test's files and would otherwise answer the next test.
  ClearGeoSiteCache();
  ClearGeoIPCache();
  mmdb::ReloadIP();
  mmdb::ReloadASN();
}

}  // namespace lunvo::component::geodata
