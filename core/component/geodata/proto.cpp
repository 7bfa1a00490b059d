/*
 * Decodes GeoIP and GeoSite lists from protocol-buffers bytes into plain structs. FieldReader cuts
 * fields off the front of a message, and each decoder loops over it until nothing is left, handing
 * nested payloads to the decoder one level down. The first error at any depth ends the whole
 * decode, so no partial result is returned. Fields with an unknown number or an unexpected wire
 * type are stepped over. Payloads are views into the caller's bytes until a decoder copies them,
 * so finished structs do not depend on the input buffer.
 */
#include "component/geodata/proto.h"

#include <optional>

namespace lunvo::component::geodata {

namespace {

// Walks the fields of one message. Each Next() gives a field number, its wire type and, for
// length-delimited fields, the payload; a field that does not fit the bytes left ends the walk
// with an error.
class FieldReader {
public:
  explicit FieldReader(std::span<const uint8_t> b) : b_(b) {}

  // varint is filled only for wire type 0 and bytes only for wire type 2, which is why callers
  // test the wire type along with the number. Fixed-width fields leave both at their defaults.
  struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t varint = 0;
    std::span<const uint8_t> bytes;
  };

  // Ask this before each Next(): on an empty span Next() reports a truncated tag and not a normal
  // end.
  bool Done() const { return b_.empty(); }

  Result<Field> Next() {
    size_t n = 0;
    auto key = ReadVarint(b_, &n);
    if (!key) return bad("truncated tag");
    b_ = b_.subspan(n);
    Field f;
    // The key packs both parts: 0x0a is 10, so 10 >> 3 gives field 1 and 10 & 7 gives wire type 2.
    f.number = uint32_t(*key >> 3);
    f.wire = uint32_t(*key & 7);
    // The upper limit is tested on the full 64-bit key, because the number was already narrowed:
    // 2^32 + 1 would otherwise pass as field 1.
    if (f.number == 0 || (*key >> 3) > 0x1fffffff) return bad("invalid field number");
    switch (f.wire) {
      case 0: {
        auto v = ReadVarint(b_, &n);
        if (!v) return bad("truncated varint");
        f.varint = *v;
        b_ = b_.subspan(n);
        break;
      }
      case 1:
        // Fixed-width values are stepped over and not kept, but their bytes must still be there.
        if (b_.size() < 8) return bad("truncated fixed64");
        b_ = b_.subspan(8);
        break;
      case 5:
        if (b_.size() < 4) return bad("truncated fixed32");
        b_ = b_.subspan(4);
        break;
      case 2: {
        auto len = ReadVarint(b_, &n);
        if (!len) return bad("truncated length");
        b_ = b_.subspan(n);
        // The comparison is made in 64 bits, before the length is narrowed to size_t, so the two
        // casts below cannot lose anything.
        if (*len > b_.size()) return bad("length past the end of the data");
        f.bytes = b_.first(size_t(*len));
        b_ = b_.subspan(size_t(*len));
        break;
      }
      // The reader has no way to step over the remaining wire types, so the walk cannot go on past
      // them.
      default:
        return bad("unsupported wire type");
    }
    return f;
  }

  // Puts the specific reason in the text and wraps the shared error, so callers can match the kind
  // and still log the cause.
  static std::unexpected<Error> bad(std::string_view why) {
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrInvalidWireFormat().message(), why),
                            ErrInvalidWireFormat()));
  }

private:
  std::span<const uint8_t> b_;
};

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The address length is not judged here; NewGeoIPMatcher later refuses anything but 4 or 16 bytes.
Result<CIDR> decodeCIDR(std::span<const uint8_t> b) {
  CIDR c;
  FieldReader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    if (f->number == 1 && f->wire == 2) c.ip.assign(f->bytes.begin(), f->bytes.end());
    else if (f->number == 2 && f->wire == 0) c.prefix = uint32_t(f->varint);
  }
  return c;
}

Result<DomainAttribute> decodeAttribute(std::span<const uint8_t> b) {
  DomainAttribute a;
  FieldReader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    // A field that is absent keeps its default, and one that appears twice keeps the later value.
    if (f->number == 1 && f->wire == 2) a.key = text(f->bytes);
    else if (f->number == 2 && f->wire == 0) a.bool_value = f->varint != 0;
    else if (f->number == 3 && f->wire == 0) a.int_value = int64_t(f->varint);
  }
  return a;
}

Result<Domain> decodeDomain(std::span<const uint8_t> b) {
  Domain d;
  FieldReader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    // The number is not checked against the known types, so an unknown one survives in the result.
    // The two domain matchers then treat it differently: one skips the entry, the other fails.
    if (f->number == 1 && f->wire == 0) d.type = DomainType(int32_t(f->varint));
    else if (f->number == 2 && f->wire == 2) d.value = text(f->bytes);
    else if (f->number == 3 && f->wire == 2) {
      auto a = decodeAttribute(f->bytes);
      if (!a) return Fail(a.error());
      d.attribute.push_back(std::move(*a));
    }
  }
  return d;
}

// Both list files share this shape: field 1, repeated, holds one entry. The entry callable must
// return a Result of T. Empty input gives an empty list, and one bad entry fails the whole list.
template <typename T, typename F>
Result<std::vector<T>> decodeList(std::span<const uint8_t> b, F entry) {
  std::vector<T> out;
  FieldReader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    if (f->number == 1 && f->wire == 2) {
      auto e = entry(f->bytes);
      if (!e) return Fail(e.error());
      out.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace

std::string DomainTypeText(DomainType t) {
  switch (t) {
    case DomainType::Plain: return "Plain";
    case DomainType::Regex: return "Regex";
    case DomainType::Domain: return "Domain";
    case DomainType::Full: return "Full";
  }
  // Reached by values outside the enum, so type 7 reads as "7".
  return std::to_string(int32_t(t));
}

const Error& ErrInvalidWireFormat() {
  // The object is never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("proto: cannot parse invalid wire-format data"));
  return e;
}

std::optional<uint64_t> ReadVarint(std::span<const uint8_t> b, size_t* used) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 10; ++i) {
    // Each byte adds seven bits, lowest group first: 0xac 0x02 gives 44 + (2 << 7) = 300. On
    // failure *used is left as it was.
    v |= uint64_t(b[i] & 0x7f) << (7 * i);
    if (b[i] < 0x80) {
      if (i == 9 && b[i] > 1) return std::nullopt;  // more than 64 bits
      *used = i + 1;
      return v;
    }
  }
  return std::nullopt;
}

// Fields are accepted in any order, so an entry whose code comes after its blocks decodes just as
// well.
Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> b) {
  GeoIP g;
  FieldReader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    if (f->number == 1 && f->wire == 2) g.country_code = text(f->bytes);
    else if (f->number == 2 && f->wire == 2) {
      auto c = decodeCIDR(f->bytes);
      if (!c) return Fail(c.error());
      g.cidr.push_back(std::move(*c));
    } else if (f->number == 3 && f->wire == 0) g.reverse_match = f->varint != 0;
  }
  return g;
}

Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> b) {
  GeoSite s;
  FieldReader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    if (f->number == 1 && f->wire == 2) s.country_code = text(f->bytes);
    else if (f->number == 2 && f->wire == 2) {
      auto d = decodeDomain(f->bytes);
      if (!d) return Fail(d.error());
      s.domain.push_back(std::move(*d));
    }
  }
  return s;
}

Result<std::vector<GeoIP>> DecodeGeoIPList(std::span<const uint8_t> b) {
  return decodeList<GeoIP>(b, DecodeGeoIP);
}

Result<std::vector<GeoSite>> DecodeGeoSiteList(std::span<const uint8_t> b) {
  return decodeList<GeoSite>(b, DecodeGeoSite);
}

}  // namespace lunvo::component::geodata
