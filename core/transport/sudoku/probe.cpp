/*
 * Picks the table whose decoding of the received bytes yields a valid client hello.
 * SelectTableByProbe gathers bytes in out.probe and runs ProbeHandshakeBytes for the candidates
 * still in play; that function builds a new connection stack over the bytes, so a try starts again
 * at the first byte. The kind of error steers the loop: a try that ran out of data stays for the
 * next round, another failure drops the table.
 */
#include "transport/sudoku/probe.h"

#include "common/base/clock.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/record_conn.h"

namespace lunvo::transport::sudoku {

namespace {

bool ranOut(const Error& e) { return e.Is(errors::EOF_()) || e.Is(errors::UnexpectedEOF()); }

// The bytes are copied before Consume gives them up.
void appendUnread(common::net::BufReader& r, std::vector<uint8_t>& out) {
  auto u = r.Unread();
  const auto* p = reinterpret_cast<const uint8_t*>(u.data());
  out.insert(out.end(), p, p + u.size());
  r.Consume(u.size());
}

}  // namespace

Task<Result<void>> ProbeHandshakeBytes(std::span<const uint8_t> probe, const ProtocolConfig& cfg, TablePtr table,
                                       asio::any_io_executor ex) {
  auto under = std::shared_ptr<NetConn>(std::make_shared<ReadOnlyConn>(probe, ex));
  auto stack = BuildServerObfsConn(under, table, ObfsParamsOf(cfg), false);
  // The keys go in as the server sees them, send then receive; a probe only reads, so psk.c2s is
  // the one that opens records.
  const auto psk = DerivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  auto rc = NewRecordConn(std::move(stack.conn), cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!rc) co_return Fail(rc.error());
  auto msg = co_await ReadKIPMessage(rc->get());
  if (!msg) co_return Fail(msg.error());
  if (msg->Type != KIPTypeClientHello) co_return Failf("unexpected handshake message: {}", msg->Type);
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello) co_return Fail(hello.error());
  if (HelloTimeSkewed(hello->Timestamp, ProcessClock().UnixSeconds())) co_return Fail("time skew/replay");
  co_return Result<void>{};
}

Task<ProbeOutcome> SelectTableByProbe(common::net::BufReader& reader, const ProtocolConfig& cfg,
                                      std::vector<TablePtr> candidates, asio::any_io_executor ex) {
  ProbeOutcome out;
  if (candidates.empty()) {
    out.err = Error::New("no table candidates");
    co_return out;
  }
  if (candidates.size() > kMaxTableCandidates) {
    out.err = Error::New(fmt::format("too many table candidates: {}", candidates.size()));
    co_return out;
  }
  // Null entries are removed after the size check, so they count toward the limit.
  std::erase(candidates, nullptr);
  if (candidates.empty()) {
    out.err = Error::New("no table candidates");
    co_return out;
  }
  appendUnread(reader, out.probe);
  std::vector<std::byte> chunk(kProbeReadSize);
  while (candidates.size() > 1) {
    std::vector<TablePtr> keep;
    for (const auto& t : candidates) {
      auto r = co_await ProbeHandshakeBytes(out.probe, cfg, t, ex);
      if (r) {
        appendUnread(reader, out.probe);
        out.table = t;
        co_return out;
      }
      if (ranOut(r.error())) keep.push_back(t);
    }
    candidates = std::move(keep);
    if (candidates.empty()) {
      out.err = Error::New("handshake table selection failed");
      co_return out;
    }
    // The limit is tested before a read, so the probe can end past it by what the last read
    // brought in.
    if (out.probe.size() >= kProbeMaxBytes) {
      out.err = Error::New(fmt::format("handshake probe exceeded {} bytes", kProbeMaxBytes));
      co_return out;
    }
    auto n = co_await reader.Read(chunk);
    if (!n) {
      out.err = Errorf("handshake probe read failed: %w", n.error());
      co_return out;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(chunk.data());
    out.probe.insert(out.probe.end(), p, p + *n);
  }
  // One candidate is left: it came alone, or the others failed while it merely ran out of bytes,
  // so its hello has not been verified here.
  appendUnread(reader, out.probe);
  out.table = candidates.front();
  co_return out;
}

}  // namespace lunvo::transport::sudoku
