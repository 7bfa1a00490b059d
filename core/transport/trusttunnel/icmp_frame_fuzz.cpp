// Feeds arbitrary bytes as an ICMP tunnel body in both directions (the first byte chooses the
// piece size). Every record read must encode back to exactly the bytes it came from (the
// 16-byte form reads every value back as an address that writes the same bytes), and the
// body must end cleanly exactly when it holds whole records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/trusttunnel/icmp_frame.h"

using namespace lunvo;
using namespace lunvo::transport::trusttunnel;

namespace {

template <class Record, class Append>
void run(std::span<const uint8_t> in, size_t step, Append append) {
  IcmpReader<Record> r;
  size_t at = 0;
  for (size_t pos = 0; pos < in.size(); pos += step) {
    r.Feed(in.subspan(pos, std::min(step, in.size() - pos)));
    while (auto rec = r.Next()) {
      std::vector<uint8_t> again;
      append(again, *rec);
      if (again.size() != IcmpReader<Record>::kSize || at + again.size() > in.size()) std::abort();
      if (std::memcmp(again.data(), in.data() + at, again.size()) != 0) std::abort();
      at += again.size();
    }
  }
  if (r.Finish().has_value() != (at == in.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 31;
  std::span<const uint8_t> in(data + 1, size - 1);
  run<IcmpEchoRequest>(in, step, [](auto& out, const auto& x) { AppendIcmpRequest(out, x); });
  run<IcmpEchoReply>(in, step, [](auto& out, const auto& x) { AppendIcmpReply(out, x); });
  return 0;
}
