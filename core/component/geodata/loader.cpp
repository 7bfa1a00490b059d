/*
 * Finds one country's address ranges or one site list by code in a data file, either by scanning
 * for the single entry or by decoding the whole file. A loader is created by name from a registry.
 * The memory-conservative one looks in its cache, then walks the file entry by entry and reads in
 * full only the entry that matches; if the layout surprises it, it falls back to decoding
 * everything. The standard one reads and decodes the whole file on each call and keeps nothing.
 * Error identity steers the fallback: a missing code is final, while a format error leads to the
 * second attempt.
 */
#include "component/geodata/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/base/strings.h"
#include "constant/path.h"
#include "log/log.h"

namespace lunvo::component::geodata {

namespace {

// Only its address matters: it marks an error as a format error, and the value is never read.
int kFormatTag;

Error formatError(std::string text) { return Error::Tagged(std::move(text), &kFormatTag); }

// Reads exactly n bytes at off; a short read is a format error (the file ends too early).
Result<void> readAt(int fd, uint64_t off, uint8_t* out, size_t n) {
  // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. It
  // leaves the file position alone, so callers pass each offset themselves.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, off_t(off + got));
    if (r < 0) {
      // A signal interrupted the call before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return Fail(formatError("failed to read bytes"));
    }
    if (r == 0) return Fail(formatError("failed to read expected length of bytes"));
    got += size_t(r);
  }
  return {};
}

// A varint read one byte at a time from off; the bytes it took go to *used.
Result<uint64_t> readVarintAt(int fd, uint64_t off, uint64_t size, size_t* used) {
  // Ten bytes of seven bits each are enough for any 64-bit value.
  uint8_t buf[10];
  size_t n = 0;
  while (n < sizeof buf) {
    if (off + n >= size) return Fail(formatError("failed to read expected length of bytes"));
    if (auto r = readAt(fd, off + n, buf + n, 1); !r) return Fail(r.error());
    // A byte below 0x80 ends the number. For 300, stored as ac 02, the loop reads two bytes and
    // *used becomes 2.
    if (buf[n++] < 0x80) break;
  }
  size_t u = 0;
  auto v = ReadVarint({buf, n}, &u);
  if (!v) return Fail(formatError("invalid geodata varint length"));
  *used = u;
  return *v;
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SysError("open " + path, errno));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(SysError("read " + path, errno));
  return s;
}

// The span only points into the string, so the string must outlive every use of it.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Owns the descriptor and closes it on every return path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The cache's Unmarshal: scan, and on a format error decode the whole file instead.
template <typename Entry, typename DecodeOne, typename DecodeList>
Result<Entry> unmarshal(std::map<std::string, Entry>& cache, std::string_view file,
                        std::string_view code, std::string_view kind, std::string_view notFound,
                        DecodeOne decodeOne, DecodeList decodeList) {
  const std::string path = DataPath(file);
  // Lower-cased so that "CN" and "cn" share one cache entry.
  const std::string key = ToLower(path + ":" + std::string(code));
  // Checked before the file is opened, so a cached entry is served even if the file has since
  // changed or gone.
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    return Failf("failed to open file: {}, base error: {}", path, std::strerror(errno));
  }
  auto raw = ScanEntry(f.fd, code);
  if (raw) {
    auto e = decodeOne(std::span<const uint8_t>(*raw));
    if (!e) return Fail(e.error());
    // The cache keeps a copy and the caller gets its own, so callers may move the lists out of the
    // result.
    cache.emplace(key, *e);
    return *e;
  }
  // The scan reached a clean end without finding the code, so decoding the whole file would only
  // repeat the answer.
  if (raw.error().Is(ErrCodeNotFound())) {
    return Failf("{} {}{}{}", notFound, code, " not found in ", file);
  }
  if (!IsFormatError(raw.error())) return Fail(raw.error());

  log::Warnln("failed to decode {} file: {}{}", kind, file,
              ", fallback to the original ReadFile method");
  auto whole = readWhole(path);
  if (!whole) return Fail(whole.error());
  auto list = decodeList(bytesOf(*whole));
  if (!list) return Fail(list.error());
  for (auto& e : *list) {
    // The first entry with the code wins, as in the scan.
    if (EqualFold(e.country_code, code)) {
      cache.emplace(key, e);
      return std::move(e);
    }
  }
  return Failf("{} {}{}{}", notFound, code, " not found in ", file);
}

// Adds the file name to the text and passes the original error on as the cause.
Error wrapByPath(std::string_view file, const Error& e) {
  return Error::Wrap(fmt::format("failed to decode geodata file: {}, base error: {}", file,
                                 e.message()),
                     e);
}

// Returns a pointer into list, or null when no entry has the code. Callers copy from it before the
// list is destroyed.
template <typename Entry>
const Entry* firstByCode(const std::vector<Entry>& list, std::string_view code) {
  for (const auto& e : list) {
    if (EqualFold(e.country_code, code)) return &e;
  }
  return nullptr;
}

// The two built-in loaders are registered on construction, so they can be found before any other
// registration. mu guards creators.
struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderCreator, std::less<>> creators;
  Registry() {
    creators["memconservative"] = [] { return std::make_shared<MemConservativeLoader>(); };
    creators["standard"] = [] { return std::make_shared<StandardLoader>(); };
  }
};

// Built on first use, so registration from another file's static initialiser also finds it ready.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Allocated once and not deleted, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrCodeNotFound() {
  static const Error& e = *new Error(Error::New("code not found"));
  return e;
}

bool IsFormatError(const Error& e) { return bool(e.FindTag(&kFormatTag)); }

// Lengths are compared first, which keeps b[i] in range. The cast to uint8_t is needed because
// tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) { return AsciiLower(s); }

// Joined on each call, so a later change of the home directory takes effect at once.
std::string DataPath(std::string_view file) {
  return constant::JoinPath({constant::Path().HomeDir(), file});
}

// Walks entries of the form 0x0a, length, payload, where the payload itself starts with 0x0a, code
// length, code. With off 0, a one-byte length of 20 and code "cn", start is 2, the code lies at 4
// and the next entry begins at 22. Only headers and codes of equal length are read until one
// matches, so memory use follows the one entry returned and not the file size.
Result<std::vector<uint8_t>> ScanEntry(int fd, std::string_view code) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(formatError("failed to read bytes"));
  const uint64_t size = uint64_t(st.st_size);
  uint64_t off = 0;
  for (;;) {
    if (off >= size) return Fail(ErrCodeNotFound());  // the clean end between entries
    uint8_t tag = 0;
    if (auto r = readAt(fd, off, &tag, 1); !r) return Fail(r.error());
    // 0x0a is field 1 with a length-prefixed payload (1 << 3 | 2); any other byte means this is
    // not the expected list layout.
    if (tag != 0x0a) return Fail(formatError("invalid geodata file"));
    size_t lenBytes = 0;
    auto entryLen = readVarintAt(fd, off + 1, size, &lenBytes);
    if (!entryLen) return Fail(entryLen.error());
    const uint64_t start = off + 1 + lenBytes;  // first byte of the entry
    // Written as a subtraction because start + *entryLen could overflow with a damaged length.
    // start cannot exceed size, since each length byte was read inside the file.
    if (*entryLen > size - start) return Fail(formatError("invalid geodata file"));
    if (auto r = readAt(fd, start, &tag, 1); !r) return Fail(r.error());
    if (tag != 0x0a) return Fail(formatError("invalid geodata file"));
    size_t codeLenBytes = 0;
    auto codeLen = readVarintAt(fd, start + 1, size, &codeLenBytes);
    if (!codeLen) return Fail(codeLen.error());
    // The code must lie inside the entry; a shorter entry length is a damaged file.
    if (*codeLen > *entryLen || 1 + codeLenBytes > *entryLen - *codeLen) {
      return Fail(formatError("invalid geodata file"));
    }
    const uint64_t codeAt = start + 1 + codeLenBytes;
    // A code of another length cannot match, so its bytes are not read.
    if (*codeLen == code.size()) {
      std::string got(size_t(*codeLen), '\0');
      if (auto r = readAt(fd, codeAt, reinterpret_cast<uint8_t*>(got.data()), got.size()); !r) {
        return Fail(r.error());
      }
      if (EqualFold(got, code)) {
        std::vector<uint8_t> entry(static_cast<size_t>(*entryLen));
        if (auto r = readAt(fd, start, entry.data(), entry.size()); !r) return Fail(r.error());
        return entry;
      }
    }
    // Jumps over the rest of the entry without reading it.
    off = start + *entryLen;
  }
}

// The result is a copy of the cached entry, so moving its ranges out leaves the cache whole.
Result<std::vector<CIDR>> MemConservativeLoader::LoadIPByPath(std::string_view file,
                                                              std::string_view code) {
  auto e = unmarshal(ipCache_, file, code, "geoip", "country code", DecodeGeoIP, DecodeGeoIPList);
  if (!e) return Fail(wrapByPath(file, e.error()));
  return std::move(e->cidr);
}

// Scanning works on a file descriptor, so in-memory content is refused with an error.
Result<std::vector<CIDR>> MemConservativeLoader::LoadIPByBytes(std::span<const uint8_t>,
                                                               std::string_view) {
  return Fail("memConservative do not support LoadIPByBytes");
}

Result<std::vector<Domain>> MemConservativeLoader::LoadSiteByPath(std::string_view file,
                                                                  std::string_view list) {
  auto e = unmarshal(siteCache_, file, list, "geosite", "list", DecodeGeoSite, DecodeGeoSiteList);
  if (!e) return Fail(wrapByPath(file, e.error()));
  return std::move(e->domain);
}

Result<std::vector<Domain>> MemConservativeLoader::LoadSiteByBytes(std::span<const uint8_t>,
                                                                   std::string_view) {
  return Fail("memConservative do not support LoadSiteByBytes");
}

// Holds the raw file and its decoded form in memory together, and reads the file anew on each
// call.
Result<std::vector<CIDR>> StandardLoader::LoadIPByPath(std::string_view file,
                                                       std::string_view code) {
  auto whole = readWhole(DataPath(file));
  if (!whole) {
    return Failf("failed to open file: {}, base error: {}", file, whole.error().message());
  }
  return LoadIPByBytes(bytesOf(*whole), code);
}

Result<std::vector<CIDR>> StandardLoader::LoadIPByBytes(std::span<const uint8_t> content,
                                                        std::string_view code) {
  auto list = DecodeGeoIPList(content);
  if (!list) return Fail(list.error());
  // Copies the ranges out, because the decoded list ends with this function.
  if (const auto* e = firstByCode(*list, code)) return e->cidr;
  return Failf("country {} not found", code);
}

Result<std::vector<Domain>> StandardLoader::LoadSiteByPath(std::string_view file,
                                                           std::string_view list) {
  auto whole = readWhole(DataPath(file));
  if (!whole) {
    return Failf("failed to open file: {}, base error: {}", file, whole.error().message());
  }
  return LoadSiteByBytes(bytesOf(*whole), list);
}

Result<std::vector<Domain>> StandardLoader::LoadSiteByBytes(std::span<const uint8_t> content,
                                                            std::string_view list) {
  auto sites = DecodeGeoSiteList(content);
  if (!sites) return Fail(sites.error());
  if (const auto* e = firstByCode(*sites, list)) return e->domain;
  return Failf("list {} not found", list);
}

// A name already present is replaced, built-in ones included; loaders created earlier are not
// affected.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.creators[std::move(name)] = std::move(creator);
}

// Each call makes a new loader, so a memory-conservative one starts with empty caches. Names must
// match exactly, including case.
Result<LoaderImplementationPtr> CreateLoaderImplementation(std::string_view name) {
  auto& r = registry();
  LoaderCreator c;
  {
    std::lock_guard lk(r.mu);
    auto it = r.creators.find(name);
    if (it == r.creators.end()) return Failf("unable to locate GeoData loader {}", name);
    // The creator is copied out and called after the lock is released, so it may itself register
    // or create loaders without a deadlock.
    c = it->second;
  }
  return c();
}

}  // namespace lunvo::component::geodata
