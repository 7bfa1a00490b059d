#include "component/tlsclient/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace lunvo::component::tlsclient {

Result<Bytes> DecompressCertificate(uint16_t alg, std::span<const uint8_t> data, size_t length) {
  Bytes out(length);
  switch (alg) {
    case kCertCompressionBrotli: {
      size_t got = out.size();
      if (BrotliDecoderDecompress(data.size(), data.data(), &got, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
          got != length) {
        return Fail("tls: failed to decompress the server's certificate");
      }
      return out;
    }
    case kCertCompressionZlib: {
      uLongf got = static_cast<uLongf>(out.size());
      if (uncompress(out.data(), &got, data.data(), static_cast<uLong>(data.size())) != Z_OK || got != length) {
        return Fail("tls: failed to decompress the server's certificate");
      }
      return out;
    }
    default:
      return Fail("tls: unsupported certificate compression");
  }
}

}  // namespace lunvo::component::tlsclient
