// Feeds arbitrary bytes to the subscription reader: the whole body (plain or Base64) through
// every share-link handler, and the pieces they share (the URL reader, query and escape
// decoding, Base64 in each form). Base64 of the input in the standard alphabet, padded or not,
// must decode back to the input; every proxy map must have a text name and a type.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/convert/convert.h"

using namespace lunvo::common::convert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto maps = ConvertsV2Ray(text)) {
    for (const auto& m : *maps) {
      if (!m.is_object() || !m.contains("name") || !m["name"].is_string() || !m.contains("type")) std::abort();
      (void)m.dump(-1, ' ', false, ProxyMap::error_handler_t::replace);
    }
  }
  (void)TryDecodeBase64(text);
  for (auto a : {Alphabet::Std, Alphabet::URL})
    for (bool padded : {false, true}) (void)DecodeBase64(text, a, padded);
  if (auto link = ParseLink(text)) {
    (void)link->Get("type");
    (void)redactedLink(*link);
  }
  (void)ParseQuery(text);
  (void)Unescape(text, true);
  if (size <= 4096) {
    std::string enc(4 * ((size + 2) / 3) + 1, '\0');
    enc.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()), data, int(size))));
    auto padded = DecodeBase64(enc, Alphabet::Std, true);
    if (!padded || *padded != text) std::abort();
    while (!enc.empty() && enc.back() == '=') enc.pop_back();
    auto bare = DecodeBase64(enc, Alphabet::Std, false);
    if (!bare || *bare != text) std::abort();
  }
  return 0;
}
