/*
 * Encodes and decodes the version 5 commands and derives the authentication token. Each command is
 * a head of version and type followed by its own fields, and the writers emit them in the order
 * the readers consume them. A caller either reads the head first and picks the matching WithHead
 * reader by type, or calls ReadConnect or ReadPacket, which do both steps. Readers return the
 * first error they meet and leave the stream wherever it stopped, so a failed command cannot be
 * resumed.
 */
#include "transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include <cstring>
#include <random>

namespace lunvo::transport::tuic::v5 {

std::string CommandTypeName(uint8_t t) {
  switch (t) {
    case Authenticate: return "Authenticate";
    case Connect: return "Connect";
    case Packet: return "Packet";
    case Dissociate: return "Dissociate";
    case Heartbeat: return "Heartbeat";
    // Unknown types show their value in hex, so 0x10 gives "UnknowCommand: 0x10".
    default: return fmt::format("UnknowCommand: {:#x}", t);
  }
}

namespace {
Error typeError(uint8_t t) { return Error::New("error command type: " + CommandTypeName(t)); }

// Packet ids need no secrecy: a per-thread generator, its upper half's low 16 bits.
uint16_t randomPacketId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return uint16_t((gen() >> 32) & 0xffff);
}
}  // namespace

void AuthenticateCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  types::PutBytes(w, UUID);
  types::PutBytes(w, TOKEN);
}

void ConnectCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  ADDR.WriteTo(w, true);
}

// SIZE is written as stored, not recomputed from DATA. Fragment depends on this when it writes a
// header with empty DATA and appends the payload itself.
void PacketCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  types::PutU16(w, ASSOC_ID);
  types::PutU16(w, PKT_ID);
  types::PutU8(w, FRAG_TOTAL);
  types::PutU8(w, FRAG_ID);
  types::PutU16(w, SIZE);
  ADDR.WriteTo(w, true);
  types::PutBytes(w, DATA);
}

PacketCmd NewPacket(uint16_t assocId, Address addr, std::vector<uint8_t> data) {
  PacketCmd p;
  p.ASSOC_ID = assocId;
  p.PKT_ID = randomPacketId();
  // Taken before data is moved away below. The field has 16 bits, so data must be at most 65535
  // bytes for SIZE to match it.
  p.SIZE = uint16_t(data.size());
  p.ADDR = std::move(addr);
  p.DATA = std::move(data);
  return p;
}

void DissociateCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  types::PutU16(w, ASSOC_ID);
}

Task<Result<CommandHead>> ReadCommandHead(Reader& r) {
  CommandHead h;
  auto v = co_await r.ReadByte();
  if (!v) co_return Fail(v.error());
  h.VER = *v;
  auto t = co_await r.ReadByte();
  if (!t) co_return Fail(t.error());
  h.TYPE = *t;
  co_return h;
}

Task<Result<AuthenticateCmd>> ReadAuthenticateWithHead(CommandHead h, Reader& r) {
  // The head is already consumed; on a wrong type the reader fails before taking any more bytes
  // from r. The other WithHead readers do the same.
  if (h.TYPE != Authenticate) co_return Fail(typeError(h.TYPE));
  AuthenticateCmd c;
  c.Head = h;
  auto ru = co_await r.ReadFull(std::as_writable_bytes(std::span(c.UUID)));
  if (!ru) co_return Fail(ru.error());
  auto rt = co_await r.ReadFull(std::as_writable_bytes(std::span(c.TOKEN)));
  if (!rt) co_return Fail(rt.error());
  co_return c;
}

Task<Result<ConnectCmd>> ReadConnectWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != Connect) co_return Fail(typeError(h.TYPE));
  ConnectCmd c;
  c.Head = h;
  auto a = co_await ReadAddress(r);
  if (!a) co_return Fail(a.error());
  c.ADDR = std::move(*a);
  co_return c;
}

Task<Result<PacketCmd>> ReadPacketWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != Packet) co_return Fail(typeError(h.TYPE));
  PacketCmd c;
  c.Head = h;
  // The fields between head and address: association id at 0, packet id at 2, fragment total at 4,
  // fragment id at 5, size at 6.
  std::array<std::byte, 8> fixed{};
  auto rf = co_await r.ReadFull(fixed);
  if (!rf) co_return Fail(rf.error());
  // Big-endian: bytes 0x04 0x92 give 0x0492, which is 1170.
  auto u16 = [&](size_t i) { return uint16_t((uint16_t(fixed[i]) << 8) | uint16_t(fixed[i + 1])); };
  c.ASSOC_ID = u16(0);
  c.PKT_ID = u16(2);
  c.FRAG_TOTAL = uint8_t(fixed[4]);
  c.FRAG_ID = uint8_t(fixed[5]);
  c.SIZE = u16(6);
  auto a = co_await ReadAddress(r);
  if (!a) co_return Fail(a.error());
  c.ADDR = std::move(*a);
  // ReadFull fills exactly the span it is given, so DATA must have its final length first. The
  // 16-bit SIZE caps this allocation at 65535 bytes.
  c.DATA.resize(c.SIZE);
  auto rd = co_await r.ReadFull(std::as_writable_bytes(std::span(c.DATA)));
  if (!rd) co_return Fail(rd.error());
  co_return c;
}

Task<Result<DissociateCmd>> ReadDissociateWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != Dissociate) co_return Fail(typeError(h.TYPE));
  DissociateCmd c;
  c.Head = h;
  auto id = co_await r.ReadU16();
  if (!id) co_return Fail(id.error());
  c.ASSOC_ID = *id;
  co_return c;
}

// A heartbeat is nothing but its head, so the reader goes unused.
Task<Result<HeartbeatCmd>> ReadHeartbeatWithHead(CommandHead h, Reader&) {
  if (h.TYPE != Heartbeat) co_return Fail(typeError(h.TYPE));
  HeartbeatCmd c;
  c.Head = h;
  co_return c;
}

Task<Result<ConnectCmd>> ReadConnect(Reader& r) {
  auto h = co_await ReadCommandHead(r);
  if (!h) co_return Fail(h.error());
  co_return co_await ReadConnectWithHead(*h, r);
}

Task<Result<PacketCmd>> ReadPacket(Reader& r) {
  auto h = co_await ReadCommandHead(r);
  if (!h) co_return Fail(h.error());
  co_return co_await ReadPacketWithHead(*h, r);
}

// The token comes from the TLS keying material exporter, with the raw UUID bytes as label and the
// password as context. Both ends of one connection derive the same 32 bytes, while another
// connection gives different ones. The UUID and password are taken by value so they live in the
// coroutine frame.
Task<Result<std::array<uint8_t, 32>>> GenToken(quic::Connection& conn, std::array<uint8_t, 16> uuid,
                                               std::string password) {
  // Built with an explicit length because a UUID may contain zero bytes.
  std::string label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  std::vector<std::byte> context(password.size());
  std::memcpy(context.data(), password.data(), password.size());
  auto km = co_await conn.ExportKeyingMaterial(std::move(label), std::move(context), 32);
  if (!km) co_return Fail(km.error());
  std::array<uint8_t, 32> out{};
  // Checked before the copy, which always reads 32 bytes from km.
  if (km->size() != out.size()) co_return Fail("tuic: keying material export gave a short token");
  std::memcpy(out.data(), km->data(), out.size());
  co_return out;
}

}  // namespace lunvo::transport::tuic::v5
