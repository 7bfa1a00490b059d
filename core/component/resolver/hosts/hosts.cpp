#include "component/resolver/hosts/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/base/clock.h"
#include "common/base/netip.h"

namespace lunvo::component::resolver::hosts {

namespace {

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr size_t kLineBuffer = 64 * 1024;

struct Cache {
  std::mutex mu;
  std::string path = "/etc/hosts";  // the file to read
  MonoTime expire{};
  std::string readPath;  // the path the table was read from
  std::unordered_map<std::string, std::vector<std::string>> byName;
  int64_t mtime = 0;
  int64_t size = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

void lowerAscii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// A name with a dot becomes absolute; a name without any (localhost) stays as it is.
void absDomainName(std::string& s) {
  if (s.find('.') != std::string::npos && s.back() != '.') s.push_back('.');
}

bool isFieldSep(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void parseLine(std::string_view line,
               std::unordered_map<std::string, std::vector<std::string>>& byName) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSep(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isFieldSep(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2) return;
  auto ip = IpAddr::Parse(fields[0]);
  if (!ip) return;
  std::string addr = ip->String();
  for (size_t k = 1; k < fields.size(); ++k) {
    std::string name(fields[k]);
    lowerAscii(name);
    absDomainName(name);
    byName[name].push_back(addr);
  }
}

struct FileStamp {
  int64_t mtime = 0;
  int64_t size = 0;
};

std::optional<FileStamp> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_size)};
}

bool freshLocked(const Cache& c, MonoTime now) {
  return now < c.expire && c.readPath == c.path && !c.byName.empty();
}

// The file's table, or none when reading failed in a way that keeps what we had.
std::optional<std::unordered_map<std::string, std::vector<std::string>>> readFile(const std::string& path) {
  std::unordered_map<std::string, std::vector<std::string>> byName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing or unreadable file contributes nothing; any other failure keeps what we had.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return std::nullopt;
    return byName;
  }
  std::string buf;
  buf.reserve(kLineBuffer);
  char chunk[4096];
  bool done = false;
  while (!done) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!buf.empty()) parseLine(buf, byName);  // a last line without a line feed
      break;
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      const char* start = chunk + off;
      const char* nl = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(n) - off));
      size_t take = nl ? static_cast<size_t>(nl - start) : static_cast<size_t>(n) - off;
      if (buf.size() + take >= kLineBuffer) {
        done = true;  // a line that does not fit the buffer ends the reading
        break;
      }
      buf.append(start, take);
      off += take;
      if (nl) {
        parseLine(buf, byName);
        buf.clear();
        ++off;
      }
    }
  }
  ::close(fd);
  return byName;
}

// Brings the table up to date. The file is looked at and read without the cache mutex held,
// so a lookup that finds the table fresh never waits behind a read.
void revalidate(Cache& c) {
  const MonoTime now = ProcessClock().Mono();
  std::string path;
  bool same = false;
  FileStamp had;
  {
    std::lock_guard lock(c.mu);
    if (freshLocked(c, now)) return;
    path = c.path;
    same = c.readPath == c.path;
    had = FileStamp{c.mtime, c.size};
  }
  auto stamp = statFile(path);
  if (stamp && same && stamp->mtime == had.mtime && stamp->size == had.size) {
    std::lock_guard lock(c.mu);
    if (c.path == path) c.expire = now + kCacheMaxAge;
    return;
  }
  auto byName = readFile(path);
  if (!byName) return;
  std::lock_guard lock(c.mu);
  if (c.path != path) return;  // replaced meanwhile: the next lookup reads the new one
  c.expire = now + kCacheMaxAge;
  c.readPath = path;
  c.byName = std::move(*byName);
  c.mtime = stamp ? stamp->mtime : 0;
  c.size = stamp ? stamp->size : 0;
}

}  // namespace

std::vector<std::string> LookupStaticHost(std::string_view name) {
  Cache& c = cache();
  revalidate(c);
  std::lock_guard lock(c.mu);
  if (c.byName.empty() || name.empty()) return {};
  std::string key(name);
  lowerAscii(key);
  absDomainName(key);
  auto it = c.byName.find(key);
  return it == c.byName.end() ? std::vector<std::string>{} : it->second;
}

bool Due() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return !freshLocked(c, ProcessClock().Mono());
}

Task<void> Revalidate() {
  co_await QuietCancellation();
  if (!Due()) co_return;
  // Named first: g++ 12 may destroy a temporary made inside a co_await expression twice.
  auto read = [] { revalidate(cache()); };
  co_await RunBlocking(std::move(read));
}

std::string Path() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return c.path;
}

void SetPath(std::string path) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.path = std::move(path);
}

}  // namespace lunvo::component::resolver::hosts
