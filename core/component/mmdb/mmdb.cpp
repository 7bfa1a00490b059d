#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "constant/path.h"
#include "log/log.h"

namespace lunvo::component::mmdb {

namespace {

// Looks ip up; false when the database has no entry (or the address is not valid).
bool lookup(const Database* db, const IpAddr& ip, MMDB_entry_s& entry) {
  if (!db || !ip.IsValid()) return false;
  auto b = ip.Bytes();
  int err = 0;
  MMDB_lookup_result_s r;
  if (b.size() == 4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, b.data(), 4);
    r = MMDB_lookup_sockaddr(static_cast<MMDB_s*>(db->handle()), reinterpret_cast<const sockaddr*>(&sa), &err);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, b.data(), std::min<size_t>(16, b.size()));
    r = MMDB_lookup_sockaddr(static_cast<MMDB_s*>(db->handle()), reinterpret_cast<const sockaddr*>(&sa), &err);
  }
  if (err != MMDB_SUCCESS || !r.found_entry) return false;
  entry = r.entry;
  return true;
}

std::optional<MMDB_entry_s> lookup(const Database* db, const IpAddr& ip) {
  MMDB_entry_s e;
  if (!lookup(db, ip, e)) return std::nullopt;
  return e;
}

std::optional<std::string> stringAt(MMDB_entry_s& e, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&e, &d, path) != MMDB_SUCCESS || !d.has_data) return std::nullopt;
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(d.utf8_string, d.data_size);
}

std::optional<uint64_t> uintAt(MMDB_entry_s& e, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&e, &d, path) != MMDB_SUCCESS || !d.has_data) return std::nullopt;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16: return d.uint16;
    case MMDB_DATA_TYPE_UINT32: return d.uint32;
    case MMDB_DATA_TYPE_UINT64: return d.uint64;
    case MMDB_DATA_TYPE_INT32: return d.int32 < 0 ? std::nullopt : std::optional<uint64_t>(d.int32);
    default: return std::nullopt;
  }
}

// The stored reader, and a generation that every reload advances. Each thread keeps the reader
// it last took with its generation and takes the lock only when the generation has moved, so a
// lookup costs no lock; a thread lets go of an old reader at its next request.
template <typename Reader>
struct Slot {
  std::mutex mu;
  std::shared_ptr<const Reader> reader;  // guarded by mu
  std::atomic<uint64_t> gen{1};
};

template <typename Reader>
struct Cached {
  uint64_t gen = 0;
  std::shared_ptr<const Reader> reader;
};

// Constant-initialised, so the lookup path passes no initialisation guard.
constinit Slot<IPReader> gIpSlot;
constinit Slot<ASNReader> gAsnSlot;
Slot<IPReader>& ipSlot() { return gIpSlot; }
Slot<ASNReader>& asnSlot() { return gAsnSlot; }

// Country records are shared by every network of their country, so a database holds a few
// hundred of them against hundreds of thousands of networks. Each thread keeps the code it
// last decoded per record, keyed by the database's serial number (never reused, so a reloaded
// database never meets the old one's entries) and the record's offset.
constexpr unsigned kCodeCacheBits = 8;
struct CodeCacheEntry {
  uint64_t db = 0;  // 0: empty
  uint32_t offset = 0;
  uint8_t len = 0;  // 0: the record holds no code
  char code[11];
};
thread_local std::array<CodeCacheEntry, size_t(1) << kCodeCacheBits> codeCache;

std::atomic<uint64_t> nextSerial{1};

}  // namespace

Result<DatabasePtr> Database::Open(const std::string& path) {
  auto* db = new MMDB_s{};
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db);
  if (rc != MMDB_SUCCESS) {
    delete db;
    std::string why = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR) why += std::string(": ") + std::strerror(errno);
    return Fail(why);
  }
  std::shared_ptr<Database> out(new Database());
  out->db_ = db;
  out->serial_ = nextSerial.fetch_add(1, std::memory_order_relaxed);
  if (db->metadata.database_type) out->type_ = db->metadata.database_type;
  return DatabasePtr(std::move(out));
}

Database::~Database() {
  if (db_) {
    MMDB_close(static_cast<MMDB_s*>(db_));
    delete static_cast<MMDB_s*>(db_);
  }
}

bool Database::Has(const IpAddr& ip) const { return lookup(this, ip).has_value(); }

IPType TypeOf(const std::string& t) {
  if (t == "sing-geoip") return IPType::Sing;
  if (t == "Ulvi-geoip0") return IPType::Ulvi;
  return IPType::MaxMind;
}

std::vector<std::string> IPReader::LookupCode(const IpAddr& ip) const {
  std::vector<std::string> out;
  MMDB_entry_s entry;
  if (!lookup(db_.get(), ip, entry)) return out;
  if (type_ == IPType::MaxMind || type_ == IPType::Sing) {
    // A one-code record: decoded once per thread, then served from the thread's cache.
    CodeCacheEntry& slot = codeCache[(entry.offset * 0x9E3779B1u) >> (32 - kCodeCacheBits)];
    if (slot.db == db_->serial_ && slot.offset == entry.offset) {
      if (slot.len > 0) out.emplace_back(slot.code, slot.len);
      return out;
    }
    std::string_view code;
    MMDB_entry_data_s d{};
    static const char* const countryPath[] = {"country", "iso_code", nullptr};
    static const char* const rootPath[] = {nullptr};
    const char* const* path = type_ == IPType::MaxMind ? countryPath : rootPath;
    if (MMDB_aget_value(&entry, &d, path) == MMDB_SUCCESS && d.has_data &&
        d.type == MMDB_DATA_TYPE_UTF8_STRING) {
      code = std::string_view(d.utf8_string, d.data_size);
    }
    if (!code.empty()) {
      std::string& c = out.emplace_back(code);
      if (type_ == IPType::MaxMind) {
        for (auto& ch : c) ch = (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch;
      }
    }
    if (code.size() <= sizeof slot.code) {
      slot.db = db_->serial_;
      slot.offset = entry.offset;
      slot.len = uint8_t(code.size());
      if (!out.empty()) std::memcpy(slot.code, out[0].data(), out[0].size());
    }
    return out;
  }
  auto e = std::optional<MMDB_entry_s>(entry);
  switch (type_) {
    case IPType::MaxMind:
    case IPType::Sing:
      return out;
    case IPType::Ulvi: {
      MMDB_entry_data_s d{};
      static const char* const root[] = {nullptr};
      if (MMDB_aget_value(&*e, &d, root) != MMDB_SUCCESS || !d.has_data) return {};
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(d.utf8_string, d.data_size)};
      if (d.type != MMDB_DATA_TYPE_ARRAY) return {};
      std::vector<std::string> out;
      for (uint32_t i = 0; i < d.data_size; ++i) {
        std::string idx = std::to_string(i);
        const char* const path[] = {idx.c_str(), nullptr};
        // A member that is not a text is skipped.
        if (auto s = stringAt(*e, path)) out.push_back(std::move(*s));
      }
      return out;
    }
  }
  return {};
}

std::pair<std::string, std::string> ASNReader::LookupASN(const IpAddr& ip) const {
  if (!db_) return {};
  const std::string& type = db_->DatabaseType();
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    auto e = lookup(db_.get(), ip);
    if (!e) return {"0", ""};
    static const char* const num[] = {"autonomous_system_number", nullptr};
    static const char* const org[] = {"autonomous_system_organization", nullptr};
    return {std::to_string(uintAt(*e, num).value_or(0)), stringAt(*e, org).value_or("")};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    auto e = lookup(db_.get(), ip);
    if (!e) return {"", ""};
    static const char* const asn[] = {"asn", nullptr};
    static const char* const name[] = {"name", nullptr};
    std::string a = stringAt(*e, asn).value_or("");
    return {a.size() >= 2 ? a.substr(2) : std::string(), stringAt(*e, name).value_or("")};
  }
  log::Warnln("Unsupported ASN type: {}", type);
  return {};
}

IPReaderPtr IPInstance() {
  auto& s = ipSlot();
  thread_local Cached<IPReader> cached;
  if (const uint64_t g = s.gen.load(std::memory_order_acquire); cached.gen == g) return cached.reader;
  std::lock_guard lk(s.mu);
  struct Fill {
    Slot<IPReader>& s;
    ~Fill() {
      cached.gen = s.gen.load(std::memory_order_acquire);
      cached.reader = s.reader;
    }
  } fill{s};
  if (!s.reader) {
    const std::string path = constant::Path().MMDB();
    log::Infoln("Load MMDB file: {}", path);
    auto db = Database::Open(path);
    if (!db) {
      log::Errorln("Can't load MMDB: {}", db.error().message());
      s.reader = std::make_shared<IPReader>();
    } else {
      s.reader = std::make_shared<IPReader>(*db, TypeOf((*db)->DatabaseType()));
    }
  }
  return s.reader;
}

ASNReaderPtr ASNInstance() {
  auto& s = asnSlot();
  thread_local Cached<ASNReader> cached;
  if (const uint64_t g = s.gen.load(std::memory_order_acquire); cached.gen == g) return cached.reader;
  std::lock_guard lk(s.mu);
  struct Fill {
    Slot<ASNReader>& s;
    ~Fill() {
      cached.gen = s.gen.load(std::memory_order_acquire);
      cached.reader = s.reader;
    }
  } fill{s};
  if (!s.reader) {
    const std::string path = constant::Path().ASN();
    log::Infoln("Load ASN file: {}", path);
    auto db = Database::Open(path);
    if (!db) {
      log::Errorln("Can't load ASN: {}", db.error().message());
      s.reader = std::make_shared<ASNReader>();
    } else {
      s.reader = std::make_shared<ASNReader>(*db);
    }
  }
  return s.reader;
}

void ReloadIP() {
  auto& s = ipSlot();
  std::shared_ptr<const IPReader> old;
  std::lock_guard lk(s.mu);
  old.swap(s.reader);  // released after the lock, when no lookup holds it any more
  s.gen.fetch_add(1, std::memory_order_acq_rel);
}

void ReloadASN() {
  auto& s = asnSlot();
  std::shared_ptr<const ASNReader> old;
  std::lock_guard lk(s.mu);
  old.swap(s.reader);
  s.gen.fetch_add(1, std::memory_order_acq_rel);
}

bool Verify(const std::string& path) { return Database::Open(path).has_value(); }

}  // namespace lunvo::component::mmdb
