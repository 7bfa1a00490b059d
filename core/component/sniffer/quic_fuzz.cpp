// libFuzzer target: QUIC Initial inspection and CRYPTO reassembly (scripts/fuzz.sh).
// The input is a list of datagrams, each a 2-byte big-endian length and its bytes. A datagram
// whose first byte is 0x00 is taken as the plaintext of an Initial (the rest of it) and
// protected with the client keys first, so the frame walker and the reassembly are reached;
// any other datagram is inspected as it is.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/sniffer/hello_builder_test_util.h"
#include "component/sniffer/quic_initial.h"
#include "component/sniffer/tls.h"

using namespace lunvo::component::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quic::CryptoStream stream;
  size_t pos = 0;
  for (int packets = 0; packets < 8 && pos + 2 <= size; ++packets) {
    size_t len = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> d(data + pos, data + pos + len);
    pos += len;
    if (!d.empty() && d[0] == 0x00) {
      d = testutil::ProtectInitial(std::vector<uint8_t>(d.begin() + 1, d.end()), {.padTo = 0});
    }
    if (!quic::ReadInitialPacket(d, stream)) break;
    if (auto hello = stream.Complete()) {
      (void)ReadClientHello(std::as_bytes(*hello));
      break;
    }
  }
  stream.Release();
  return 0;
}
