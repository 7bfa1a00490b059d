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

// Runs under the cache mutex.
void readHosts(Cache& c) {
  const MonoTime now = ProcessClock().Mono();
  if (now < c.expire && c.readPath == c.path && !c.byName.empty()) return;
  auto stamp = statFile(c.path);
  if (stamp && c.readPath == c.path && stamp->mtime == c.mtime && stamp->size == c.size) {
    c.expire = now + kCacheMaxAge;
    return;
  }
  std::unordered_map<std::string, std::vector<std::string>> byName;
  int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing or unreadable file contributes nothing; any other failure keeps what we had.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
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
  }
  c.expire = now + kCacheMaxAge;
  c.readPath = c.path;
  c.byName = std::move(byName);
  c.mtime = stamp ? stamp->mtime : 0;
  c.size = stamp ? stamp->size : 0;
}

}  // namespace

std::vector<std::string> LookupStaticHost(std::string_view name) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  readHosts(c);
  if (c.byName.empty() || name.empty()) return {};
  std::string key(name);
  lowerAscii(key);
  absDomainName(key);
  auto it = c.byName.find(key);
  return it == c.byName.end() ? std::vector<std::string>{} : it->second;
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
