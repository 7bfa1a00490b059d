#pragma once
// Puts the calling thread into a fresh network namespace with only loopback up, for tests that
// need a fixed port (the helper's 53725): sockets this thread makes meanwhile, threads it
// starts and processes it spawns live there. The destructor returns the thread to the
// namespace it came from; the sockets made inside stay inside. Needs root.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lunvo::app::testing {

class OwnNetworkNamespace {
public:
  OwnNetworkNamespace() {
    if (::geteuid() != 0) {
      m_error = "needs root (a network namespace for the fixed port)";
      return;
    }
    m_original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_original < 0 || ::unshare(CLONE_NEWNET) != 0) {
      m_error = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    if (!up) { m_error = "cannot bring the loopback interface up"; }
  }
  ~OwnNetworkNamespace() {
    if (m_original >= 0) {
      (void)::setns(m_original, CLONE_NEWNET);
      ::close(m_original);
    }
  }
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;
  // Why the namespace could not be made, or empty.
  const std::string& error() const { return m_error; }

private:
  int m_original = -1;
  std::string m_error;
};

}  // namespace lunvo::app::testing
