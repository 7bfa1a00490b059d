// libFuzzer target: the TUIC command readers of both versions (scripts/fuzz.sh). The input is
// read as a command of each version (head, then the command its type names), as each version's
// address, and as a run of version 5 packets fed one after another to a reassembler, so fragment
// headers of any kind (ids past the total, totals that change, repeats) reach it. Every command
// that reads is written again and must give back the bytes it was read from; every packet that
// reads is cut into fragments and put back together, and must come out whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/frag.h"
#include "transport/tuic/v5/protocol.h"

using namespace lunvo;
using namespace lunvo::transport::tuic;

namespace {

using Bytes = std::span<const std::byte>;

// The bytes a command writes must be the ones it was read from.
template <typename Cmd>
void same(const Cmd& cmd, Bytes in, size_t remaining) {
  types::Writer w;
  cmd.WriteTo(w);
  const size_t used = in.size() - remaining;
  if (w.size() != used || !std::equal(w.begin(), w.end(), in.begin())) std::abort();
}

void sameAddress(const types::Address& a, bool v5, Bytes in, size_t remaining) {
  types::Writer w;
  a.WriteTo(w, v5);
  const size_t used = in.size() - remaining;
  if (w.size() != used || !std::equal(w.begin(), w.end(), in.begin())) std::abort();
}

Task<void> v4Command(Bytes in) {
  types::SpanReader r(in);
  auto h = co_await v4::ReadCommandHead(r);
  if (!h) co_return;
  (void)v4::CommandTypeName(h->TYPE);
  switch (h->TYPE) {
    case v4::Authenticate:
      if (auto c = co_await v4::ReadAuthenticateWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    case v4::Connect:
      if (auto c = co_await v4::ReadConnectWithHead(*h, r)) {
        same(*c, in, r.Remaining());
        (void)c->ADDR.String();
        (void)c->ADDR.SocksAddr();
      }
      break;
    case v4::Packet:
      if (auto c = co_await v4::ReadPacketWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    case v4::Dissociate:
      if (auto c = co_await v4::ReadDissociateWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    case v4::Heartbeat:
      if (auto c = co_await v4::ReadHeartbeatWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    case v4::Response:
      if (auto c = co_await v4::ReadResponseWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    default:
      // A reader given the wrong head refuses it.
      if (co_await v4::ReadConnectWithHead(*h, r)) std::abort();
      break;
  }
}

Task<void> v5Command(Bytes in) {
  types::SpanReader r(in);
  auto h = co_await v5::ReadCommandHead(r);
  if (!h) co_return;
  (void)v5::CommandTypeName(h->TYPE);
  switch (h->TYPE) {
    case v5::Authenticate:
      if (auto c = co_await v5::ReadAuthenticateWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    case v5::Connect:
      if (auto c = co_await v5::ReadConnectWithHead(*h, r)) {
        same(*c, in, r.Remaining());
        (void)c->ADDR.String();
        (void)c->ADDR.SocksAddr();
      }
      break;
    case v5::Packet:
      if (auto c = co_await v5::ReadPacketWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    case v5::Dissociate:
      if (auto c = co_await v5::ReadDissociateWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    case v5::Heartbeat:
      if (auto c = co_await v5::ReadHeartbeatWithHead(*h, r)) same(*c, in, r.Remaining());
      break;
    default:
      if (co_await v5::ReadPacketWithHead(*h, r)) std::abort();
      break;
  }
}

Task<void> addresses(Bytes in) {
  for (bool v5 : {false, true}) {
    types::SpanReader r(in);
    if (auto a = co_await types::ReadAddress(r, v5)) {
      sameAddress(*a, v5, in, r.Remaining());
      (void)a->String();
    }
  }
}

// A packet cut into fragments of fragSize and fed back in reverse order comes out as it went in.
Task<void> refragment(const v5::PacketCmd& p, size_t fragSize) {
  auto frags = v5::Fragment(p, fragSize);
  if (!frags) co_return;
  const size_t limit = std::max<size_t>(fragSize, 1) + v5::kPacketOverhead;
  v5::Defragger d;
  std::optional<v5::PacketCmd> whole;
  for (size_t i = frags->size(); i-- > 0;) {
    const auto& f = (*frags)[i];
    if (!p.DATA.empty() && f.size() > limit) std::abort();
    types::SpanReader r(f);
    auto got = co_await v5::ReadPacket(r);
    if (!got || r.Remaining() != 0) std::abort();
    auto out = d.Feed(std::move(*got));
    if (out && i != 0) std::abort();
    if (out) whole = std::move(out);
  }
  if (!whole || whole->DATA != p.DATA || whole->ADDR != p.ADDR || whole->ASSOC_ID != p.ASSOC_ID) std::abort();
}

// Packets read one after another from the input, all through one reassembler.
Task<void> reassemble(Bytes in) {
  types::SpanReader r(in);
  v5::Defragger d;
  for (int i = 0; i < 512; ++i) {
    auto p = co_await v5::ReadPacket(r);
    if (!p) break;
    if (i == 0) {
      // The first packet's own bytes say how small the fragments get.
      const size_t fragSize = 1 + (size_t(p->PKT_ID) % 1400);
      v5::PacketCmd whole = *p;
      whole.FRAG_TOTAL = 1;
      whole.FRAG_ID = 0;
      co_await refragment(whole, fragSize);
    }
    if (auto out = d.Feed(std::move(*p))) {
      // A packet of no more than one fragment (a total of 0 too) passes as it came.
      if (out->FRAG_TOTAL > 1 || out->SIZE != uint16_t(out->DATA.size())) std::abort();
    }
  }
}

Task<void> drive(Bytes in) {
  co_await v4Command(in);
  co_await v5Command(in);
  co_await addresses(in);
  {
    types::SpanReader r(in);
    if (auto c = co_await v4::ReadPacket(r)) same(*c, in, r.Remaining());
  }
  {
    types::SpanReader r(in);
    if (auto c = co_await v4::ReadResponse(r)) same(*c, in, r.Remaining());
  }
  {
    types::SpanReader r(in);
    if (auto c = co_await v5::ReadConnect(r)) same(*c, in, r.Remaining());
  }
  co_await reassemble(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  asio::co_spawn(io, drive(std::as_bytes(std::span(data, size))), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
