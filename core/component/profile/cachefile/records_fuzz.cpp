// libFuzzer target: the cache file's MessagePack record readers (scripts/fuzz.sh). The file
// may be damaged or written by someone else: any input must fail cleanly or give a record
// that survives being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "component/profile/cachefile/records.h"

using namespace lunvo::component::cachefile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  StorageData storage;
  if (DecodeStorageData(in, storage)) {
    StorageData again;
    if (!DecodeStorageData(EncodeStorageData(storage), again) || !(again == storage)) __builtin_trap();
  }
  EtagWithHash etag;
  if (DecodeEtagWithHash(in, etag)) {
    EtagWithHash again;
    if (!DecodeEtagWithHash(EncodeEtagWithHash(etag), again) || !(again == etag)) __builtin_trap();
  }
  return 0;
}
