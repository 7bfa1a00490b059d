#pragma once
// A descriptor the scope owns: closed when the scope ends.

#include <unistd.h>

namespace lunvo::helper {

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

}  // namespace lunvo::helper
