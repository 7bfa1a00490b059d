// Feeds arbitrary bytes to the profile reader: the YAML document over the defaults, as a
// profile file is read, and the JSON form the command channel hands over. A failure must come
// back as an error value; nothing here builds the configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/raw.h"
#include "log/log.h"

using namespace lunvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)config::UnmarshalRawConfig(text);
  (void)config::UnmarshalRawConfigJSON(text);
  return 0;
}
