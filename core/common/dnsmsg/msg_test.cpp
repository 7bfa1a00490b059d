/*
 * Checks the DNS codec against hand-built bytes, captured replies and its own output. Small
 * helpers assemble wire fixtures, which go through Unpack, while Msg values go through Pack and
 * often back again for a full comparison. Table-driven suites cover malformed messages and
 * client-subnet encoding; the remaining tests pin down compression, escapes, extended rcodes,
 * truncation and the text helpers. Fixtures rely on fixed offsets, so a change in the length of a
 * shared piece also moves the pointer targets written as numbers.
 */
#include "common/dnsmsg/msg.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace lunvo::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 12-byte header with id 0x1234. The high byte of each count is written as zero, so
// counts must stay below 256. The default flags mark a response with recursion desired and
// available.
Bytes header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x8180) {
  return {0x12, 0x34, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, static_cast<uint8_t>(qd),
          0, static_cast<uint8_t>(an), 0, static_cast<uint8_t>(ns), 0, static_cast<uint8_t>(ar)};
}
// Joins the parts in order with nothing between them, so an offset in the result is the sum of the
// lengths before it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// "example.com." at offset 12 of every fixture below.
const Bytes kExample = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
const Bytes kQTail = {0, 1, 0, 1};  // type A, class IN
// Writes an owner name, type, class IN, a TTL of 60 and the rdata length. The length is the
// caller's claim and is not checked against the bytes that follow, which lets the malformed cases
// state a wrong one.
Bytes rrHead(Bytes name, uint16_t t, uint16_t len) {
  return cat({name, {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 1, 0, 0, 0, 60,
                     static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}});
}
// Each label takes 64 bytes with its length byte, and the root adds one. Four labels therefore
// make 257 bytes, just over the 255 limit, while no single label breaks the 63 limit.
Bytes longLabels(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    b.push_back(63);
    b.insert(b.end(), 63, 'a');
  }
  b.push_back(0);
  return b;
}

// The name becomes the test's suffix through the lambda at the end of the suite, so it must be
// unique and use only characters allowed in a test name.
struct BadCase {
  std::string_view name;
  Bytes wire;
};
class UnpackRejects : public testing::TestWithParam<BadCase> {};
// Checks just that parsing fails, not which error is given, so a case with a second defect could
// pass for the wrong reason. Keep the rest of each fixture well formed.
TEST_P(UnpackRejects, Malformed) {
  auto m = Unpack(GetParam().wire);
  EXPECT_FALSE(m.has_value()) << "parsed a malformed message";
}
// The cases move from the header through names to rdata. In the answers, 0xc0, 12 points at the
// question's name. The two CNAME cases disagree with their rdata length from both sides: a 2-byte
// pointer in a length of 4 leaves two bytes over, and in a length of 1 it runs past the end. The
// SVCB rdata starts with a 2-byte priority and a root target, then key, length and value; the
// order case puts key 3 before key 1 with all its lengths correct.
INSTANTIATE_TEST_SUITE_P(Codec, UnpackRejects, testing::Values(
    BadCase{"empty", {}},
    BadCase{"short_header", {0x12, 0x34, 0x81}},
    BadCase{"question_count_beyond_data", header(2, 0)},
    BadCase{"name_runs_past_end", cat({header(1, 0), {7, 'e', 'x'}})},
    BadCase{"pointer_to_itself", cat({header(1, 0), {0xc0, 12}, kQTail})},
    BadCase{"pointer_forward", cat({header(1, 0), {0xc0, 14, 0, 0}, kQTail})},
    // Offset 12 holds a label, then a pointer back to 12: the second visit would loop.
    BadCase{"pointer_loop_through_label", cat({header(1, 0), {1, 'a', 0xc0, 12}, kQTail})},
    BadCase{"reserved_label_type", cat({header(1, 0), {0x40, 1}, kQTail})},
    BadCase{"name_over_255_bytes", cat({header(1, 0), longLabels(4), kQTail})},
    BadCase{"rdlength_past_end", cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 1, 40), {1, 2, 3, 4}})},
    BadCase{"cname_shorter_than_rdlength",
            cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 5, 4), {0xc0, 12, 0, 0}})},
    BadCase{"cname_longer_than_rdlength",
            cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 5, 1), {0xc0, 12}})},
    BadCase{"txt_string_overflows",
            cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 16, 3), {5, 'a', 'b'}})},
    BadCase{"svcb_keys_out_of_order",
            cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 65, 15),
                 {0, 1, 0, 0, 3, 0, 2, 1, 0xbb, 0, 1, 0, 2, 1, 'x'}})},
    BadCase{"svcb_bad_alpn",
            cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 65, 9), {0, 1, 0, 0, 1, 0, 2, 5, 'x'}})},
    BadCase{"svcb_bad_ipv4hint",
            cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 65, 10), {0, 1, 0, 0, 4, 0, 3, 1, 2, 3}})},
    BadCase{"svcb_param_overflows",
            cat({header(1, 1), kExample, kQTail, rrHead({0xc0, 12}, 65, 7), {0, 1, 0, 0, 5, 0, 9}})},
    BadCase{"edns_option_overflows",
            cat({header(1, 0, 0, 1), kExample, kQTail, {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 6},
                 {0, 8, 0, 9, 0, 1}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer starts at offset 29: 12 header bytes, 13 for the name and 4 for the type and class.
// Its target points to 29, reads "www", then meets the pointer at 33 and jumps to 12. Both jumps
// go backwards, so a chain of pointers is accepted as long as it keeps doing so.
TEST(Codec, PointerChainsBackwardsAreFollowed) {
  // Answer owner "www" + pointer to "example.com." in the question; target points at the owner.
  Bytes wire = cat({header(1, 1), kExample, kQTail, {3, 'w', 'w', 'w', 0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2,
                                                      0xc0, 29}});
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_EQ(m->answer[0].name, "www.example.com.");
  EXPECT_EQ(std::get<NameData>(m->answer[0].data).target, "www.example.com.");
  EXPECT_EQ(m->hdr.id, 0x1234);
  EXPECT_TRUE(m->hdr.response);
  EXPECT_TRUE(m->hdr.recursion_available);
}

TEST(Codec, QueryWireFormIsExact) {
  Msg q;
  q.SetQuestion("example.com", type::A);
  // SetQuestion picks a random id, so a fixed one must be set after it for the bytes to be
  // predictable. The expected flags 0x01, 0x00 have just the recursion-desired bit.
  q.hdr.id = 0xbeef;
  auto p = Pack(q);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, cat({{0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, kExample, kQTail}));
}

// Holds at least one record for each alternative of RData, so a new rdata form should get a record
// here too. The values are chosen to be awkward: mixed case, an escaped dot inside a label, an
// empty TXT string, a control byte and a root SVCB target. Type 99 has a name in the codec but
// travels as raw bytes.
Msg richMessage() {
  Msg m;
  m.hdr.id = 7;
  m.hdr.response = true;
  m.hdr.rcode = rcode::NameError;
  m.question.push_back({"Example.COM.", type::HTTPS, ClassINET});
  m.answer.push_back(NewA("Example.COM.", 300, *IpAddr::Parse("1.2.3.4")));
  m.answer.push_back(NewAAAA("Example.COM.", 600, *IpAddr::Parse("2001:db8::1")));
  m.answer.push_back(NewCNAME("a\\.b.Example.COM.", 5, "Example.COM."));
  m.answer.push_back({"Example.COM.", type::MX, ClassINET, 9, MXData{10, "mail.Example.COM."}});
  m.answer.push_back({"Example.COM.", type::TXT, ClassINET, 9, TXTData{{"v=spf1", "", "x\001y"}}});
  m.answer.push_back({"_s._tcp.Example.COM.", type::SRV, ClassINET, 9, SRVData{1, 2, 443, "t.Example.COM."}});
  m.answer.push_back({"Example.COM.", type::HTTPS, ClassINET, 9,
                      SVCBData{1, ".", {{svc::Alpn, EncodeAlpn({"h2", "h3"})}, {svc::Ipv4Hint, {9, 9, 9, 9}},
                                        {svc::Ech, {1, 2, 3}}}}});
  m.answer.push_back({"Example.COM.", 99, ClassINET, 9, RawData{{1, 2, 3}}});
  m.ns.push_back({"COM.", type::SOA, ClassINET, 900, SOAData{"ns.COM.", "host\\.master.COM.", 1, 2, 3, 4, 5}});
  m.extra.push_back({".", type::OPT, 1232, 0, OPTData{{{EdnsClientSubnet, {0, 1, 24, 0, 10, 0, 0}}}}});
  return m;
}

TEST(Codec, RoundTripsEveryRecordForm) {
  for (bool compress : {false, true}) {
    Msg m = richMessage();
    m.compress = compress;
    auto p = Pack(m);
    ASSERT_TRUE(p) << p.error().message();
    auto back = Unpack(*p);
    ASSERT_TRUE(back) << back.error().message();
    // Message equality includes compress, which is a packing choice and not part of the wire form,
    // so it has to be set by hand before comparing.
    back->compress = compress;
    EXPECT_EQ(*back, m) << "compress=" << compress;
  }
  Msg plain = richMessage(), packed = richMessage();
  packed.compress = true;
  // Both messages have the same content, so the difference in length comes from compression alone.
  // This would fail if the flag were ignored.
  EXPECT_LT(PackedLen(packed), PackedLen(plain));
}

TEST(Codec, ExtendedRcodeTravelsInOpt) {
  Msg m;
  // 16 is 0x10: the header's 4 bits hold 0 and the upper part, 1, goes into the OPT record.
  // Reading the header alone would give 0, so the test fails if the two halves are not joined.
  m.hdr.rcode = 16;  // BADSIG: needs the OPT record's upper bits
  m.extra.push_back({".", type::OPT, 4096, 0, OPTData{}});
  auto back = Unpack(*Pack(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hdr.rcode, 16);
}

TEST(Codec, OptOutsideTheAdditionalSectionKeepsItsTtl) {
  Msg m;
  m.hdr.rcode = 0x10;
  // The top TTL byte of an OPT record holds the upper rcode bits. Taking them from this answer
  // record would give 0xea0, and from the second additional record 0x20. The first additional
  // record already holds 0x01, matching rcode 0x10, so packing does not alter it and the whole
  // message can be compared.
  m.answer.push_back({".", type::OPT, 512, 0xea850100, OPTData{}});
  m.extra.push_back({".", type::OPT, 1232, 0x01000000, OPTData{}});
  m.extra.push_back({".", type::OPT, 1232, 0x02000000, OPTData{}});
  auto back = Unpack(*Pack(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hdr.rcode, 0x10) << "upper bits from the first additional OPT record";
  EXPECT_EQ(*back, m) << "other OPT records are written as they are";
}

TEST(Codec, NamesKeepCaseAndEscapes) {
  // The first label is three bytes long and contains a real dot and the byte 1. In text the dot
  // must be escaped, or it would read as a label boundary, and the byte becomes a three-digit
  // decimal escape.
  Bytes wire = cat({header(1, 0), {3, 'W', '.', 0x01, 2, 'A', 'b', 0}, kQTail});
  auto m = Unpack(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->question[0].name, "W\\.\\001.Ab.");
  auto again = Pack(*m);
  ASSERT_TRUE(again);
  // Packing must undo the escapes exactly, giving back the same bytes and not merely an equivalent
  // name.
  EXPECT_EQ(*again, wire);
  EXPECT_EQ(QuestionString(m->question[0]), ";W\\.\\001.Ab.\tIN\tA");
}

TEST(Codec, PackRefusesUnwritableNames) {
  // In order: a label of 64 bytes, an empty label in the middle, an escape with too few digits,
  // and a last label of 250 bytes with no final dot.
  for (std::string name : {std::string(64, 'a') + ".", std::string("a..b."), std::string("bad\\9"),
                           std::string(4, 'x') + "." + std::string(250, 'y')}) {
    Msg m;
    m.question.push_back({name, type::A, ClassINET});
    EXPECT_FALSE(Pack(m)) << name;
  }
}

// Compression points at the first place a suffix was written, matches label bytes exactly
// (case counts), and never compresses a name that must stay whole (an SRV target), though
// such a name still follows what was written before it.
TEST(Codec, CompressionWireFormIsExact) {
  Msg m;
  m.compress = true;
  m.question.push_back({"a.Example.com.", type::A, ClassINET});
  m.answer.push_back(NewCNAME("b.example.com.", 0, "a.Example.com."));
  m.answer.push_back({"x.a.Example.com.", type::SRV, ClassINET, 0, SRVData{0, 0, 0, "a.Example.com."}});
  m.answer.push_back(NewA("example.com.", 0, *IpAddr::Parse("1.2.3.4")));
  auto p = Pack(m);
  ASSERT_TRUE(p) << p.error().message();
  // The question's name starts at 12, "Example" at 14 and "com" at 22. "example" in lower case
  // differs from it, so the second name shares just "com" and its own suffix at 33 becomes the
  // target for the last record. The SRV length of 21 is 6 bytes of numbers plus the 15 bytes of
  // the uncompressed target.
  const Bytes want = cat({
      {0, 0, 0, 0, 0, 1, 0, 3, 0, 0, 0, 0},
      {1, 'a', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1},  // 12
      {1, 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0xc0, 22},                          // 31: "com" at 22
      {0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 0xc0, 12},                                          // CNAME target
      {1, 'x', 0xc0, 12, 0, 33, 0, 1, 0, 0, 0, 0, 0, 21, 0, 0, 0, 0, 0, 0},              // 55: SRV
      {1, 'a', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0},               // its target whole
      {0xc0, 33, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4},                              // "example.com" at 33
  });
  EXPECT_EQ(*p, want);
}

// A message past the 14-bit pointer range: a name written beyond it cannot be pointed at, so
// reading it back whole shows that only names within the range were.
TEST(Codec, LargeCompressedMessageRoundTrips) {
  Msg m;
  m.compress = true;
  m.hdr.response = true;
  m.question.push_back({"Zone0.Test.", type::AAAA, ClassINET});
  // The numbered hosts and zones give many different owners under a common ending, so the message
  // has both fresh names to write and suffixes to point at.
  for (int i = 0; i < 1200; ++i) {
    const std::string owner = "h" + std::to_string(i % 600) + ".zone" + std::to_string(i % 37) + ".Test.";
    m.answer.push_back(NewAAAA(owner, 60, *IpAddr::Parse("2001:db8::" + std::to_string(i % 9999))));
  }
  auto p = Pack(m);
  ASSERT_TRUE(p) << p.error().message();
  // 0x3fff is the largest offset that fits in 14 bits. Without this check a smaller message could
  // pass and never reach the range under test.
  ASSERT_GT(p->size(), 0x3fffu);
  auto back = Unpack(*p);
  ASSERT_TRUE(back) << back.error().message();
  back->compress = true;
  EXPECT_EQ(*back, m);
  // The second half repeats the first half's owner names: those first written within the
  // range cost a pointer each the second time.
  Msg plain = m;
  plain.compress = false;
  // The compressed form has to be smaller by more than 3200 bytes, so a codec that stops
  // compressing early on would fail even though the round trip succeeds.
  EXPECT_LT(p->size() + 400 * 8, PackedLen(plain));
}

// Also fixes which error wins when several apply. A run of 300 letters breaks both limits but is
// reported as a long label. The name of 200 short labels is already too long, yet the empty label
// at its end is what gets reported. The five labels of 60 letters break the total limit alone, at
// 306 bytes.
TEST(Codec, PackNameErrorsSayWhatIsWrong) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {std::string(64, 'a') + ".", "dns: label longer than 63 bytes"},
      {std::string(300, 'a'), "dns: label longer than 63 bytes"},
      {"a..b.", "dns: empty label in name"},
      {".a.", "dns: empty label in name"},
      {"bad\\9", "dns: bad escape in name"},
      {"bad\\", "dns: bad escape in name"},
      {"x\\256.", "dns: bad escape in name"},
      {std::string(4, 'x') + "." + std::string(250, 'y'), "dns: label longer than 63 bytes"},
      {[] {
         std::string n;
         for (int i = 0; i < 5; ++i) n += std::string(60, 'q') + ".";
         return n;
       }(),
       "dns: name longer than 255 bytes"},
      {[] {
         std::string n;
         for (int i = 0; i < 200; ++i) n += "q.";
         return n + "..";
       }(),
       "dns: empty label in name"},
  };
  for (const auto& c : cases) {
    Msg m;
    m.question.push_back({c.name, type::A, ClassINET});
    auto p = Pack(m);
    ASSERT_FALSE(p) << c.name;
    // Compares the full message text, so rewording an error in the codec means changing the table
    // above as well.
    EXPECT_EQ(p.error().message(), c.error) << c.name;
  }
  // The longest names that fit: 255 bytes on the wire, and 127 one-byte labels.
  std::string longest;
  // Three labels of 63 and one of 61 take 3 * 64 + 62 bytes, and the root makes 255. The other
  // name takes 127 * 2 + 1, also 255. One more letter in the last label would be refused.
  for (int i = 0; i < 4; ++i) longest += std::string(i < 3 ? 63 : 61, 'z') + ".";
  std::string many;
  for (int i = 0; i < 127; ++i) many += "m.";
  for (const auto& name : {longest, many}) {
    Msg m;
    // With compression on, the answer repeats the question's name, so the limit is also tried on a
    // name reached through a pointer.
    m.compress = true;
    m.question.push_back({name, type::A, ClassINET});
    m.answer.push_back(NewA(name, 1, *IpAddr::Parse("9.9.9.9")));
    auto p = Pack(m);
    ASSERT_TRUE(p) << p.error().message();
    auto back = Unpack(*p);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->answer.at(0).name, name);
  }
}

// Replies captured from python3-dnslib (the starting inputs of the codec's fuzz target).
Bytes readSeed(const std::string& name) {
  // The path is relative, so the tests must run from the directory that holds fuzz_corpus. A file
  // that cannot be opened gives empty bytes, which show up as a failed Unpack in the caller.
  // Binary mode keeps the bytes unchanged on platforms that translate line ends.
  std::ifstream f("fuzz_corpus/dns_msg/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Codec, ReadsForeignEncoderOutput) {
  auto a = Unpack(readSeed("reply_a_cname"));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->answer.size(), 2u);
  EXPECT_EQ(AddressOf(a->answer[0]), *IpAddr::Parse("1.2.3.4"));
  EXPECT_EQ(a->answer[0].ttl, 60u);
  EXPECT_EQ(std::get<NameData>(a->answer[1].data).target, "www.example.com.");

  auto mx = Unpack(readSeed("reply_mx_soa"));
  ASSERT_TRUE(mx) << mx.error().message();
  // The parentheses around MXData are needed because the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(std::get<MXData>(mx->answer.at(0).data), (MXData{10, "mail.example.com."}));
  EXPECT_EQ(std::get<SOAData>(mx->ns.at(0).data).rname, "h.example.com.");

  auto ecs = Unpack(readSeed("query_ecs"));
  ASSERT_TRUE(ecs) << ecs.error().message();
  const RR* opt = ecs->Edns0();
  ASSERT_NE(opt, nullptr);
  // For an OPT record the class field carries the UDP payload size, so 1232 is a size here and not
  // a class.
  EXPECT_EQ(opt->rrclass, 1232);
  auto s = DecodeClientSubnet(std::get<OPTData>(opt->data).options.at(0).data);
  ASSERT_TRUE(s);
  // With a source prefix of 24 the option carries three address bytes, and decoding fills the
  // fourth with zero.
  EXPECT_EQ(s->address, *IpAddr::Parse("1.2.3.0"));
  EXPECT_EQ(s->source_prefix, 24);
}

struct EcsCase {
  std::string_view name;
  ClientSubnet in;
  // An empty vector can stand for failure because a successful encoding has at least the 4 bytes
  // of family and prefixes.
  Bytes wire;  // empty: encoding must fail
};
class EcsEncode : public testing::TestWithParam<EcsCase> {};
TEST_P(EcsEncode, MatchesRfc7871) {
  const auto& c = GetParam();
  auto got = EncodeClientSubnet(c.in);
  if (c.wire.empty()) {
    EXPECT_FALSE(got);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.wire);
  auto back = DecodeClientSubnet(*got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source_prefix, c.in.source_prefix);
  EXPECT_EQ(back->family, c.in.family);
}
// A prefix of 20 keeps 3 bytes and turns the third, 255, into 0xf0. A prefix of 56 keeps 7 bytes,
// so the 0xff after 0xbb is dropped. A prefix of 0 leaves no address bytes, though the input
// address must still be valid and of the right family. The last three cases fail on the prefix
// limit, the address kind and the family number.
INSTANTIATE_TEST_SUITE_P(Codec, EcsEncode, testing::Values(
    EcsCase{"v4_full", {1, 32, 0, *IpAddr::Parse("1.2.3.4")}, {0, 1, 32, 0, 1, 2, 3, 4}},
    EcsCase{"v4_bits_cleared", {1, 20, 0, *IpAddr::Parse("10.1.255.3")}, {0, 1, 20, 0, 10, 1, 0xf0}},
    EcsCase{"v4_zero", {1, 0, 0, *IpAddr::Parse("10.1.2.3")}, {0, 1, 0, 0}},
    EcsCase{"v6_56", {2, 56, 0, *IpAddr::Parse("2001:db8:aaaa:bbff::1")},
            {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0xaa, 0xaa, 0xbb}},
    EcsCase{"keeps_scope", {2, 8, 4, *IpAddr::Parse("ff00::")}, {0, 2, 8, 4, 0xff}},
    EcsCase{"prefix_too_long", {1, 33, 0, *IpAddr::Parse("1.2.3.4")}, {}},
    EcsCase{"family_mismatch", {1, 8, 0, *IpAddr::Parse("::1")}, {}},
    EcsCase{"unknown_family", {3, 8, 0, *IpAddr::Parse("1.2.3.4")}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, EcsDecodeRejectsLengthMismatch) {
  EXPECT_FALSE(DecodeClientSubnet(Bytes{0, 1, 24, 0, 1, 2}));        // 24 bits need 3 bytes
  EXPECT_FALSE(DecodeClientSubnet(Bytes{0, 1, 8, 0, 1, 2}));         // 8 bits need 1 byte
  EXPECT_FALSE(DecodeClientSubnet(Bytes{0, 2, 129, 0}));             // over 128 bits
  EXPECT_FALSE(DecodeClientSubnet(Bytes{0, 1, 8}));                  // no prefixes
  // A prefix of 0 needs no address bytes, so the bare 4-byte option is complete and must be
  // accepted.
  EXPECT_TRUE(DecodeClientSubnet(Bytes{0, 2, 0, 0}));
}

TEST(Codec, SvcbParamsDecode) {
  // Priority 1 and a root target take 3 bytes. Then come key 1 with 6 bytes, key 4 with 8 and key
  // 5 with 2, in the increasing order the codec demands.
  Bytes rdata = {0, 1, 0, 0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 4, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8,
                 0, 5, 0, 2, 0xaa, 0xbb};
  // The question's type is written out as 65 because kQTail would ask for type A. The rdata length
  // is computed, so the parameters can be edited without adjusting it.
  Bytes wire = cat({header(1, 1), kExample, {0, 65, 0, 1}, rrHead({0xc0, 12}, 65, static_cast<uint16_t>(rdata.size())), rdata});
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().message();
  const auto& d = std::get<SVCBData>(m->answer.at(0).data);
  EXPECT_EQ(d.priority, 1);
  EXPECT_EQ(d.target, ".");
  ASSERT_EQ(d.params.size(), 3u);
  EXPECT_EQ(*ParseAlpn(d.params[0].value), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(*ParseIPHints(d.params[1].value, false),
            (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4"), *IpAddr::Parse("5.6.7.8")}));
  EXPECT_EQ(d.params[2].key, svc::Ech);
  EXPECT_EQ(d.params[2].value, (Bytes{0xaa, 0xbb}));
}

TEST(Codec, TruncateKeepsWhatFitsAndFlagsIt) {
  Msg m;
  m.SetQuestion("example.com", type::A);
  m.hdr.response = true;
  m.compress = true;
  for (int i = 0; i < 100; ++i) {
    // Consecutive addresses make the records distinct, so the later comparison by index can notice
    // a record that was skipped or moved.
    m.answer.push_back(NewA("example.com.", 60, IpAddr::V4(0x0a000000u + static_cast<uint32_t>(i))));
  }
  m.extra.push_back({".", type::OPT, 1232, 0, OPTData{}});
  Msg t = m;
  Truncate(t, 512);
  // The header and question take 29 bytes and the empty OPT record 11. A compressed A record takes
  // 16, so 29 answers reach 504 bytes and a thirtieth would reach 520. Together with the check on
  // one more record below, this bounds the number kept from both sides.
  EXPECT_LE(PackedLen(t), 512u);
  EXPECT_TRUE(t.hdr.truncated);
  ASSERT_FALSE(t.answer.empty());
  // Kept in order, and one more would not have fit.
  for (size_t i = 0; i < t.answer.size(); ++i) EXPECT_EQ(t.answer[i], m.answer[i]);
  Msg one_more = t;
  one_more.answer.push_back(m.answer[t.answer.size()]);
  EXPECT_GT(PackedLen(one_more), 512u);
  // The OPT record must survive although answers were dropped, so its space has to be set aside
  // before the answers are counted.
  ASSERT_NE(t.Edns0(), nullptr);

  Msg small = m;
  // Three answers need 88 bytes in all, far below the limit. Truncate must then change nothing,
  // including the truncated flag.
  small.answer.resize(3);
  Msg same = small;
  Truncate(same, 512);
  EXPECT_EQ(same, small);
}

TEST(Codec, SetReplyCopiesQueryShape) {
  Msg q;
  q.SetQuestion("a.example", type::AAAA);
  q.hdr.checking_disabled = true;
  // A second question shows that the reply takes over just the first one.
  q.question.push_back({"b.example.", type::A, ClassINET});
  Msg r;
  // The reply starts with an error code to prove that SetReply resets it, which a fresh message
  // with its default of 0 could not show.
  r.hdr.rcode = rcode::ServerFailure;
  r.SetReply(q);
  EXPECT_EQ(r.hdr.id, q.hdr.id);
  EXPECT_TRUE(r.hdr.response);
  EXPECT_TRUE(r.hdr.recursion_desired);
  EXPECT_TRUE(r.hdr.checking_disabled);
  EXPECT_EQ(r.hdr.rcode, rcode::Success);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.example.");
}

TEST(Codec, Mnemonics) {
  EXPECT_EQ(TypeString(type::HTTPS), "HTTPS");
  // 65280 is outside the table, so it tests the numeric fallback, and KnownType must refuse the
  // same number below.
  EXPECT_EQ(TypeString(65280), "TYPE65280");
  EXPECT_EQ(RcodeString(rcode::ServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeString(rcode::Refused), "REFUSED");
  EXPECT_TRUE(KnownType(65));
  EXPECT_FALSE(KnownType(65280));
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  // The final dot in the input is escaped and belongs to the label, so a second, real dot has to
  // be added.
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
  EXPECT_EQ(TrimDot("a.b.."), "a.b");
}

}  // namespace
}  // namespace lunvo::dns
