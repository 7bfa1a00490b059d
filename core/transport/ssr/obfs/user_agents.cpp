// The browser user agents of the HTTP disguises: Chrome on Windows, Android, Linux and macOS,
// most of them of the major versions 41 to 70, built once from the platform strings and the
// version numbers below.
#include <fmt/format.h>

#include "transport/ssr/obfs/obfs.h"

namespace lunvo::transport::ssr::obfs {

const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> v;
    const char* windows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 10.0; WOW64", "Windows NT 6.1; Win64; x64",
                             "Windows NT 6.1; WOW64", "Windows NT 6.3; Win64; x64", "Windows NT 6.2; WOW64",
                             "Windows NT 10.0"};
    const char* android[] = {"Linux; Android 8.0.0; SM-G960F Build/R16NW", "Linux; Android 7.0; SM-G892A Build/NRD90M",
                             "Linux; Android 6.0.1; Nexus 5X Build/MMB29P", "Linux; Android 9; Pixel 3 Build/PD1A.180720.030",
                             "Linux; Android 5.1.1; SM-J320F Build/LMY47V"};
    const char* linux_[] = {"X11; Linux x86_64", "X11; Ubuntu; Linux x86_64", "X11; Linux i686"};
    const char* mac[] = {"Macintosh; Intel Mac OS X 10_13_6", "Macintosh; Intel Mac OS X 10_14_0"};
    // Major versions 41..70 for the first 223 agents, then 27 older ones (30..40).
    int made = 0;
    auto version = [&made]() {
      const int i = made++;
      if (i < 223) return fmt::format("{}.0.{}.{}", 41 + i % 30, 2200 + (i * 37) % 1300, (i * 53) % 200);
      return fmt::format("{}.0.{}.{}", 30 + (i - 223) % 11, 1599 + (i * 29) % 600, (i * 31) % 150);
    };
    auto add = [&](const char* platform, bool mobile) {
      v.push_back(fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} {}Safari/537.36",
                              platform, version(), mobile ? "Mobile " : ""));
    };
    // Interleaved so that both version ranges reach every platform.
    int w = 0, a = 0, l = 0, m = 0;
    for (int i = 0; i < 250; ++i) {
      if (m < 5 && i % 50 == 7) add(mac[m++ % 2], false);
      else if (l < 9 && i % 27 == 3) add(linux_[l++ % 3], false);
      else if (a < 45 && i % 5 == 1) add(android[a++ % 5], true);
      else if (w < 191) add(windows[w++ % 7], false);
      else if (a < 45) add(android[a++ % 5], true);
      else if (l < 9) add(linux_[l++ % 3], false);
      else add(mac[m++ % 2], false);
    }
    return v;
  }();
  return list;
}

}  // namespace lunvo::transport::ssr::obfs
