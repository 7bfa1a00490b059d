#include "component/lwip/lwip.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace lunvo::component::lwip {
namespace {

std::mutex gMu;
int gLoaded = 0;               // gMu
std::vector<Copy*> gPool;      // gMu: released, clean copies
// gMu: every copy loaded, kept for the process's life (lwIP cannot be unloaded).
std::vector<std::unique_ptr<Copy>> gAll;

// The library's bytes, read once.
Result<const std::vector<char>*> libraryImage() {
  static std::vector<char> image;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    int fd = ::open(LUNVO_LWIP_LIBRARY, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = SysError("open " LUNVO_LWIP_LIBRARY, errno).message();
      return;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = SysError("read " LUNVO_LWIP_LIBRARY, errno).message();
        image.clear();
        break;
      }
      if (n == 0) break;
      image.insert(image.end(), buf, buf + n);
    }
    ::close(fd);
  });
  if (!failure.empty()) return Fail(failure);
  return &image;
}

Result<Copy*> loadLocked() {
  auto image = libraryImage();
  if (!image) return Fail(image.error());
  // Each copy is a file of its own: the loader tells libraries apart by file, so the same file
  // twice would give the same copy. The descriptor stays open for the copy's life, so its
  // /proc path is never reused by another copy.
  int fd = ::memfd_create("lwip", MFD_CLOEXEC);
  if (fd < 0) return Fail(SysError("memfd_create", errno));
  const auto& bytes = **image;
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("write lwIP copy", err));
    }
    off += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    ::close(fd);
    return Fail(std::string("load lwIP copy: ") + (e ? e : "unknown error"));
  }
  auto* c = new Copy();
  std::string missing;
  auto resolve = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(h, name);
    if (sym == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
#define LUNVO_LWIP_RESOLVE(name) resolve(c->api.name, #name);
  LUNVO_LWIP_FUNCTIONS(LUNVO_LWIP_RESOLVE)
  LUNVO_LWIP_DATA(LUNVO_LWIP_RESOLVE)
#undef LUNVO_LWIP_RESOLVE
  if (!missing.empty()) {
    delete c;
    // The copy stays loaded (lwIP cannot be unloaded safely once touched; this one was not,
    // but a half-resolved table is not worth the risk of dlclose running its destructors).
    return Fail("lwIP copy lacks " + missing);
  }
  c->id = ++gLoaded;
  gAll.emplace_back(c);
  return c;
}

}  // namespace

Result<Copy*> LoadCopy() {
  std::lock_guard lock(gMu);
  return loadLocked();
}

bool IsClean(const Copy& c) {
  const Api& a = c.api;
  return *a.netif_list == nullptr && *a.tcp_active_pcbs == nullptr && *a.tcp_tw_pcbs == nullptr &&
         a.tcp_listen_pcbs->listen_pcbs == nullptr && *a.udp_pcbs == nullptr;
}

Result<Lease> AcquireFromPool() {
  std::lock_guard lock(gMu);
  Copy* c = nullptr;
  if (!gPool.empty()) {
    c = gPool.back();
    gPool.pop_back();
  } else {
    auto r = loadLocked();
    if (!r) return Fail(r.error());
    c = *r;
  }
  return Lease(c, [](Copy* c) {
    // A copy left with state in it stays out of the pool (and loaded: it cannot be unloaded).
    if (!IsClean(*c)) return;
    std::lock_guard lock(gMu);
    gPool.push_back(c);
  });
}

int LoadedCopies() {
  std::lock_guard lock(gMu);
  return gLoaded;
}

size_t PooledCopies() {
  std::lock_guard lock(gMu);
  return gPool.size();
}

}  // namespace lunvo::component::lwip
