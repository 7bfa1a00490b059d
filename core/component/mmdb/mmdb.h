#pragma once
// The country and ASN databases (MaxMind DB files, read through libmaxminddb).
//
// The readers are opened on first use and shared: IPInstance and ASNInstance hand out shared
// ownership, and a reload only drops the stored reference, so a lookup that already holds the
// old reader finishes on it and the file is closed when its last holder lets go. A database
// that does not open is logged ("Can't load MMDB: %s", "Can't load ASN: %s") and answers every
// lookup with nothing until the next reload; it never ends the process.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"

namespace lunvo::component::mmdb {

// One open database file; closed when the last reference goes.
class Database {
public:
  static Result<std::shared_ptr<const Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& DatabaseType() const { return type_; }
  // The raw lookup (for benchmarks and tests): true when the address has an entry.
  bool Has(const IpAddr& ip) const;
  void* handle() const { return db_; }

private:
  friend class IPReader;
  Database() = default;
  void* db_ = nullptr;  // MMDB_s
  uint64_t serial_ = 0;  // unique per opened file, never reused
  std::string type_;
};
using DatabasePtr = std::shared_ptr<const Database>;

enum class IPType { MaxMind = 0, Sing = 1, Ulvi = 2 };
IPType TypeOf(const std::string& databaseType);

class IPReader {
public:
  IPReader(DatabasePtr db, IPType type) : db_(std::move(db)), type_(type) {}
  IPReader() = default;  // a database that did not open: every lookup is empty
  // The country codes of an address (MaxMind form: lower-cased; the others as stored).
  std::vector<std::string> LookupCode(const IpAddr& ip) const;
  IPType Type() const { return type_; }
  const DatabasePtr& DB() const { return db_; }

private:
  DatabasePtr db_;
  IPType type_ = IPType::MaxMind;
};
using IPReaderPtr = std::shared_ptr<const IPReader>;

class ASNReader {
public:
  explicit ASNReader(DatabasePtr db) : db_(std::move(db)) {}
  ASNReader() = default;
  // Number text and organisation; two empty texts for an unsupported database type.
  std::pair<std::string, std::string> LookupASN(const IpAddr& ip) const;

private:
  DatabasePtr db_;
};
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

IPReaderPtr IPInstance();
ASNReaderPtr ASNInstance();
// Drop the stored reader so the next request opens the file again.
void ReloadIP();
void ReloadASN();
// True when the file opens as a MaxMind DB.
bool Verify(const std::string& path);

}  // namespace lunvo::component::mmdb
