/*
 * Encodes and decodes version 4 commands field by field in wire order. Decoding takes the two-byte
 * head first and passes it to the reader for that command, which checks the type and then takes
 * the body from the same Reader; ReadConnect, ReadPacket and ReadResponse do both steps in one
 * call. The first failed read ends the command with that error, so no half-filled record is
 * returned.
 */
#include "transport/tuic/v4/protocol.h"

#include <fmt/format.h>

#include "common/crypto/blake3.h"

namespace lunvo::transport::tuic::v4 {

std::string CommandTypeName(uint8_t t) {
  switch (t) {
    case Authenticate: return "Authenticate";
    case Connect: return "Connect";
    case Packet: return "Packet";
    case Dissociate: return "Dissociate";
    case Heartbeat: return "Heartbeat";
    case Response: return "Response";
    default: return fmt::format("UnknowCommand: {:#x}", t);
  }
}

namespace {
Error typeError(uint8_t t) { return Error::New("error command type: " + CommandTypeName(t)); }
}  // namespace

void AuthenticateCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  types::PutBytes(w, TKN);
}

void ConnectCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  ADDR.WriteTo(w, false);
}

void PacketCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  types::PutU32(w, ASSOC_ID);
  // LEN is written as stored, not counted from DATA, so code that changes DATA after NewPacket has
  // to set LEN again, or the receiver will split the bytes in the wrong place.
  types::PutU16(w, LEN);
  ADDR.WriteTo(w, false);
  types::PutBytes(w, DATA);
}

PacketCmd NewPacket(uint32_t assocId, Address addr, std::vector<uint8_t> data) {
  PacketCmd p;
  p.ASSOC_ID = assocId;
  // Has to come before data is moved from below, since the size of the moved-from vector can no
  // longer be relied on.
  p.LEN = uint16_t(data.size());
  p.ADDR = std::move(addr);
  p.DATA = std::move(data);
  return p;
}

void DissociateCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  types::PutU32(w, ASSOC_ID);
}

void ResponseCmd::WriteTo(Writer& w) const {
  Head.WriteTo(w);
  types::PutU8(w, REP);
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
  // Checked before any body byte is read, so after a mismatch the reader still stands right behind
  // the head.
  if (h.TYPE != Authenticate) co_return Fail(typeError(h.TYPE));
  AuthenticateCmd c;
  c.Head = h;
  auto rr = co_await r.ReadFull(std::as_writable_bytes(std::span(c.TKN)));
  if (!rr) co_return Fail(rr.error());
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
  auto id = co_await r.ReadU32();
  if (!id) co_return Fail(id.error());
  c.ASSOC_ID = *id;
  auto len = co_await r.ReadU16();
  if (!len) co_return Fail(len.error());
  c.LEN = *len;
  auto a = co_await ReadAddress(r);
  if (!a) co_return Fail(a.error());
  c.ADDR = std::move(*a);
  // LEN counts the data alone, not the address read just before, and its 16 bits limit this
  // allocation to 65535 bytes.
  c.DATA.resize(c.LEN);
  auto rr = co_await r.ReadFull(std::as_writable_bytes(std::span(c.DATA)));
  if (!rr) co_return Fail(rr.error());
  co_return c;
}

Task<Result<DissociateCmd>> ReadDissociateWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != Dissociate) co_return Fail(typeError(h.TYPE));
  DissociateCmd c;
  c.Head = h;
  auto id = co_await r.ReadU32();
  if (!id) co_return Fail(id.error());
  c.ASSOC_ID = *id;
  co_return c;
}

// A heartbeat is nothing but its head, so the reader is not used and only the type check can fail.
Task<Result<HeartbeatCmd>> ReadHeartbeatWithHead(CommandHead h, Reader&) {
  if (h.TYPE != Heartbeat) co_return Fail(typeError(h.TYPE));
  HeartbeatCmd c;
  c.Head = h;
  co_return c;
}

Task<Result<ResponseCmd>> ReadResponseWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != Response) co_return Fail(typeError(h.TYPE));
  ResponseCmd c;
  c.Head = h;
  // A missing byte is an error, so the default REP of 0x00 cannot pass for an answer of success.
  auto b = co_await r.ReadByte();
  if (!b) co_return Fail(b.error());
  c.REP = *b;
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

Task<Result<ResponseCmd>> ReadResponse(Reader& r) {
  auto h = co_await ReadCommandHead(r);
  if (!h) co_return Fail(h.error());
  co_return co_await ReadResponseWithHead(*h, r);
}

std::array<uint8_t, 32> GenTKN(std::string_view token) {
  ::lunvo::common::crypto::Blake3 h;
  // The text is hashed as it stands, with no terminating zero, so both sides need the same bytes
  // to get the same TKN.
  h.Update({reinterpret_cast<const uint8_t*>(token.data()), token.size()});
  std::array<uint8_t, 32> out{};
  h.Finalize(out);
  return out;
}

}  // namespace lunvo::transport::tuic::v4
