// Packing and unpacking of DNS messages (RFC 1035 section 4, EDNS per RFC 6891, SVCB per
// RFC 9460). Every read is bounds-checked against the bytes that are really there.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <array>
#include <cstring>

#include "common/dnsmsg/msg.h"

namespace lunvo::dns {

namespace {

constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;

Error errShort() {
  static const Error& e = *new Error(Error::New("dns: message too short"));
  return e;
}

bool plainByte(uint8_t b) { return b > 0x20 && b < 0x7f; }
bool specialByte(uint8_t b) {
  switch (b) {
    case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
      return true;
    default:
      return false;
  }
}

void appendLabelText(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t b : label) {
    if (specialByte(b)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (plainByte(b)) {
      out.push_back(static_cast<char>(b));
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(b));
      out += esc;
    }
  }
}

// A presentation-form name ("." and "" are the root) in wire form: length-prefixed labels and
// the root byte, with where each label starts. Nothing is allocated.
constexpr size_t kMaxLabels = kMaxNameWire / 2;
struct WireName {
  std::array<uint8_t, kMaxNameWire + 1> bytes;
  std::array<uint16_t, kMaxLabels> starts;
  size_t labels = 0;
  size_t size = 0;  // with the root byte
};

Result<void> encodeName(std::string_view name, WireName& w) {
  w.labels = 0;
  if (name.empty() || name == ".") {
    w.bytes[0] = 0;
    w.size = 1;
    return {};
  }
  size_t wire = 1;   // the root byte and every finished label
  size_t pos = 0;    // where the next byte goes; past the array only for a name that fails
  size_t start = 0;  // the current label's length byte
  size_t cur = 0;    // bytes in the current label
  bool pending = false;
  auto put = [&](uint8_t b) {
    if (!pending) {
      start = pos++;
      cur = 0;
      pending = true;
    }
    if (pos < w.bytes.size()) w.bytes[pos] = b;
    ++pos;
    ++cur;
  };
  auto close = [&]() -> Result<void> {
    if (!pending || cur == 0) return Fail("dns: empty label in name");
    if (cur > kMaxLabel) return Fail("dns: label longer than 63 bytes");
    if (start < w.bytes.size()) w.bytes[start] = static_cast<uint8_t>(cur);
    if (w.labels < w.starts.size()) w.starts[w.labels] = static_cast<uint16_t>(start);
    ++w.labels;
    wire += cur + 1;
    pending = false;
    return {};
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail("dns: bad escape in name");
      const char n = name[i + 1];
      if (n >= '0' && n <= '9') {
        if (i + 3 >= name.size() || !std::isdigit(static_cast<unsigned char>(name[i + 2])) ||
            !std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
          return Fail("dns: bad escape in name");
        }
        const int v = (n - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Fail("dns: bad escape in name");
        put(static_cast<uint8_t>(v));
        i += 3;
      } else {
        put(static_cast<uint8_t>(n));
        i += 1;
      }
      continue;
    }
    if (c == '.') {
      if (auto r = close(); !r) return r;
      continue;
    }
    put(static_cast<uint8_t>(c));
  }
  if (pending) {
    if (auto r = close(); !r) return r;
  }
  if (wire > kMaxNameWire) return Fail("dns: name longer than 255 bytes");
  w.bytes[pos] = 0;
  w.size = pos + 1;
  return {};
}

class Reader {
public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  size_t off = 0;
  size_t size() const { return d_.size(); }
  std::span<const uint8_t> data() const { return d_; }

  Result<uint8_t> u8() {
    if (off + 1 > d_.size()) return std::unexpected(errShort());
    return d_[off++];
  }
  Result<uint16_t> u16() {
    if (off + 2 > d_.size()) return std::unexpected(errShort());
    const uint16_t v = static_cast<uint16_t>(d_[off] << 8 | d_[off + 1]);
    off += 2;
    return v;
  }
  Result<uint32_t> u32() {
    if (off + 4 > d_.size()) return std::unexpected(errShort());
    const uint32_t v = uint32_t{d_[off]} << 24 | uint32_t{d_[off + 1]} << 16 |
                       uint32_t{d_[off + 2]} << 8 | d_[off + 3];
    off += 4;
    return v;
  }
  Result<std::span<const uint8_t>> bytes(size_t n) {
    if (n > d_.size() - off) return std::unexpected(errShort());
    auto s = d_.subspan(off, n);
    off += n;
    return s;
  }

  // A possibly compressed name. A pointer must lead before the start of the run of labels it
  // ends, so every jump goes strictly backwards and a loop cannot form.
  Result<std::string> name() {
    std::string out;
    size_t pos = off;
    size_t limit = off;  // pointers must point below this
    bool jumped = false;
    size_t wire = 1;
    for (;;) {
      if (pos >= d_.size()) return std::unexpected(errShort());
      const uint8_t len = d_[pos];
      if (len == 0) {
        ++pos;
        break;
      }
      switch (len & 0xc0) {
        case 0x00: {
          if (pos + 1 + len > d_.size()) return std::unexpected(errShort());
          wire += len + 1;
          if (wire > kMaxNameWire) return Fail("dns: name longer than 255 bytes");
          appendLabelText(out, d_.subspan(pos + 1, len));
          out.push_back('.');
          pos += 1 + len;
          break;
        }
        case 0xc0: {
          if (pos + 2 > d_.size()) return std::unexpected(errShort());
          const size_t target = (static_cast<size_t>(len & 0x3f) << 8) | d_[pos + 1];
          if (target >= limit) return Fail("dns: bad compression pointer");
          if (!jumped) off = pos + 2;
          jumped = true;
          limit = target;
          pos = target;
          break;
        }
        default:
          return Fail("dns: unknown label type");
      }
    }
    if (!jumped) off = pos;
    if (out.empty()) out = ".";
    return out;
  }

private:
  std::span<const uint8_t> d_;
};

#define TRY(var, expr)                                     \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error());   \
  auto var = std::move(*var##_r)

Result<void> checkSvcParam(const SvcParam& p) {
  switch (p.key) {
    case svc::Mandatory:
      if (p.value.empty() || p.value.size() % 2 != 0) return Fail("svcb: bad mandatory value");
      return {};
    case svc::Alpn: {
      if (p.value.empty()) return Fail("svcb: bad alpn value");
      auto a = ParseAlpn(p.value);
      if (!a) return std::unexpected(a.error());
      return {};
    }
    case svc::NoDefaultAlpn:
      if (!p.value.empty()) return Fail("svcb: bad no-default-alpn value");
      return {};
    case svc::Port:
      if (p.value.size() != 2) return Fail("svcb: bad port value");
      return {};
    case svc::Ipv4Hint:
    case svc::Ipv6Hint: {
      auto h = ParseIPHints(p.value, p.key == svc::Ipv6Hint);
      if (!h) return std::unexpected(h.error());
      return {};
    }
    default:
      return {};
  }
}

Result<RData> readRData(Reader& r, uint16_t t, size_t end) {
  auto fits = [&]() -> Result<void> {
    if (r.off > end) return Fail("dns: rdata overflows its length");
    return {};
  };
  switch (t) {
    case type::CNAME: case type::NS: case type::PTR: case type::DNAME: {
      TRY(n, r.name());
      if (auto f = fits(); !f) return std::unexpected(f.error());
      return NameData{std::move(n)};
    }
    case type::MX: {
      TRY(pref, r.u16());
      TRY(n, r.name());
      if (auto f = fits(); !f) return std::unexpected(f.error());
      return MXData{pref, std::move(n)};
    }
    case type::SOA: {
      SOAData s;
      TRY(m, r.name());
      TRY(rn, r.name());
      s.mname = std::move(m);
      s.rname = std::move(rn);
      uint32_t* fields[] = {&s.serial, &s.refresh, &s.retry, &s.expire, &s.minimum};
      for (auto* f : fields) {
        TRY(v, r.u32());
        *f = v;
      }
      if (auto f = fits(); !f) return std::unexpected(f.error());
      return s;
    }
    case type::SRV: {
      SRVData s;
      TRY(p, r.u16());
      TRY(w, r.u16());
      TRY(port, r.u16());
      TRY(n, r.name());
      if (auto f = fits(); !f) return std::unexpected(f.error());
      s.priority = p;
      s.weight = w;
      s.port = port;
      s.target = std::move(n);
      return s;
    }
    case type::TXT: {
      TXTData d;
      while (r.off < end) {
        TRY(n, r.u8());
        if (n > end - r.off) return Fail("dns: txt string overflows its record");
        TRY(b, r.bytes(n));
        d.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return d;
    }
    case type::SVCB: case type::HTTPS: {
      SVCBData d;
      TRY(p, r.u16());
      TRY(n, r.name());
      if (auto f = fits(); !f) return std::unexpected(f.error());
      d.priority = p;
      d.target = std::move(n);
      int last = -1;
      while (r.off < end) {
        if (end - r.off < 4) return Fail("svcb: truncated parameter");
        TRY(key, r.u16());
        TRY(len, r.u16());
        if (len > end - r.off) return Fail("svcb: parameter overflows its record");
        if (static_cast<int>(key) <= last) return Fail("svcb: parameter keys out of order");
        last = key;
        TRY(v, r.bytes(len));
        SvcParam sp{key, {v.begin(), v.end()}};
        if (auto c = checkSvcParam(sp); !c) return std::unexpected(c.error());
        d.params.push_back(std::move(sp));
      }
      return d;
    }
    case type::OPT: {
      OPTData d;
      while (r.off < end) {
        if (end - r.off < 4) return Fail("edns: truncated option");
        TRY(code, r.u16());
        TRY(len, r.u16());
        if (len > end - r.off) return Fail("edns: option overflows its record");
        TRY(v, r.bytes(len));
        d.options.push_back(EdnsOption{code, {v.begin(), v.end()}});
      }
      return d;
    }
    default: {
      TRY(b, r.bytes(end - r.off));
      return RawData{{b.begin(), b.end()}};
    }
  }
}

Result<RR> readRR(Reader& r) {
  RR rr;
  TRY(n, r.name());
  TRY(t, r.u16());
  TRY(c, r.u16());
  TRY(ttl, r.u32());
  TRY(len, r.u16());
  if (len > r.size() - r.off) return std::unexpected(errShort());
  rr.name = std::move(n);
  rr.rrtype = t;
  rr.rrclass = c;
  rr.ttl = ttl;
  const size_t end = r.off + len;
  TRY(d, readRData(r, t, end));
  if (r.off != end) return Fail("dns: rdata shorter than its length");
  rr.data = std::move(d);
  return rr;
}

class Writer {
public:
  explicit Writer(bool compress) : compress_(compress) {}
  std::vector<uint8_t> buf;

  void u8(uint8_t v) { buf.push_back(v); }
  void u16(uint16_t v) {
    buf.push_back(static_cast<uint8_t>(v >> 8));
    buf.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(std::span<const uint8_t> b) { buf.insert(buf.end(), b.begin(), b.end()); }

  Result<void> name(std::string_view text, bool compressible) {
    WireName n;
    if (auto r = encodeName(text, n); !r) return r;
    // Suffix hashes from the last label back: equal suffixes hash alike, so a table hit is
    // confirmed against the bytes already written. Compression keys are the exact label bytes,
    // so compression never changes a name's case.
    std::array<uint64_t, kMaxLabels + 1> hashes;
    if (compress_) {
      hashes[n.labels] = 0xcbf29ce484222325ull;
      for (size_t i = n.labels; i-- > 0;) {
        uint64_t h = hashes[i + 1];
        const size_t at = n.starts[i];
        for (size_t k = at; k <= at + n.bytes[at]; ++k) h = (h ^ n.bytes[k]) * 0x100000001b3ull;
        hashes[i] = h;
      }
    }
    for (size_t i = 0; i < n.labels; ++i) {
      const size_t at = n.starts[i];
      if (compress_) {
        const std::span<const uint8_t> suffix(n.bytes.data() + at, n.size - 1 - at);
        const int found = find(hashes[i], suffix);
        if (found >= 0 && compressible) {
          u16(static_cast<uint16_t>(0xc000 | found));
          return {};
        }
        if (found < 0 && buf.size() < 0x3fff) insert(hashes[i], static_cast<uint16_t>(buf.size()));
      }
      buf.insert(buf.end(), n.bytes.begin() + at, n.bytes.begin() + at + 1 + n.bytes[at]);
    }
    u8(0);
    return {};
  }

private:
  // The compression table: wire offsets of the name suffixes written so far, by suffix hash
  // (open addressing; the first offset of a suffix is kept).
  struct Slot {
    uint64_t hash = 0;
    uint16_t off = kEmpty;
  };
  static constexpr uint16_t kEmpty = 0xffff;

  // Whether the name written at off (labels, then the root or a pointer) is the suffix.
  bool writtenAs(size_t off, std::span<const uint8_t> suffix) const {
    size_t i = 0;
    for (int hops = 0; hops < 128 && off < buf.size();) {
      const uint8_t len = buf[off];
      if ((len & 0xc0) == 0xc0) {
        if (off + 1 >= buf.size()) return false;
        off = static_cast<size_t>(len & 0x3f) << 8 | buf[off + 1];
        ++hops;
        continue;
      }
      if (len == 0) return i == suffix.size();
      if (i + 1 + len > suffix.size() || off + 1 + len > buf.size() ||
          std::memcmp(buf.data() + off, suffix.data() + i, 1 + len) != 0) {
        return false;
      }
      i += 1 + len;
      off += 1 + len;
    }
    return false;
  }

  int find(uint64_t hash, std::span<const uint8_t> suffix) const {
    if (table_.empty()) return -1;
    const size_t mask = table_.size() - 1;
    for (size_t k = hash & mask;; k = (k + 1) & mask) {
      const Slot& s = table_[k];
      if (s.off == kEmpty) return -1;
      if (s.hash == hash && writtenAs(s.off, suffix)) return s.off;
    }
  }

  void insert(uint64_t hash, uint16_t off) {
    if ((used_ + 1) * 2 > table_.size()) {
      std::vector<Slot> old(table_.empty() ? 64 : table_.size() * 2);
      old.swap(table_);
      used_ = 0;
      for (const Slot& s : old) {
        if (s.off != kEmpty) place(s.hash, s.off);
      }
    }
    place(hash, off);
  }

  void place(uint64_t hash, uint16_t off) {
    const size_t mask = table_.size() - 1;
    size_t k = hash & mask;
    while (table_[k].off != kEmpty) k = (k + 1) & mask;
    table_[k] = Slot{hash, off};
    ++used_;
  }

  bool compress_;
  std::vector<Slot> table_;
  size_t used_ = 0;
};

Result<void> writeRData(Writer& w, const RR& rr) {
  return std::visit(
      [&](const auto& d) -> Result<void> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, RawData>) {
          w.bytes(d.bytes);
          return {};
        } else if constexpr (std::is_same_v<D, NameData>) {
          return w.name(d.target, rr.rrtype != type::DNAME);
        } else if constexpr (std::is_same_v<D, MXData>) {
          w.u16(d.preference);
          return w.name(d.exchange, true);
        } else if constexpr (std::is_same_v<D, SOAData>) {
          if (auto r = w.name(d.mname, true); !r) return r;
          if (auto r = w.name(d.rname, true); !r) return r;
          for (uint32_t v : {d.serial, d.refresh, d.retry, d.expire, d.minimum}) w.u32(v);
          return {};
        } else if constexpr (std::is_same_v<D, SRVData>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          return w.name(d.target, false);
        } else if constexpr (std::is_same_v<D, TXTData>) {
          for (const auto& s : d.strings) {
            if (s.size() > 255) return Fail("dns: txt string longer than 255 bytes");
            w.u8(static_cast<uint8_t>(s.size()));
            w.bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
          }
          return {};
        } else if constexpr (std::is_same_v<D, SVCBData>) {
          w.u16(d.priority);
          if (auto r = w.name(d.target, false); !r) return r;
          for (const auto& p : d.params) {
            if (p.value.size() > 0xffff) return Fail("svcb: parameter too long");
            w.u16(p.key);
            w.u16(static_cast<uint16_t>(p.value.size()));
            w.bytes(p.value);
          }
          return {};
        } else {
          for (const auto& o : d.options) {
            if (o.data.size() > 0xffff) return Fail("edns: option too long");
            w.u16(o.code);
            w.u16(static_cast<uint16_t>(o.data.size()));
            w.bytes(o.data);
          }
          return {};
        }
      },
      rr.data);
}

Result<void> writeRR(Writer& w, const RR& rr, bool carries_rcode, uint16_t ext_rcode) {
  if (auto r = w.name(rr.name, true); !r) return r;
  w.u16(rr.rrtype);
  w.u16(rr.rrclass);
  uint32_t ttl = rr.ttl;
  if (carries_rcode) ttl = (ttl & 0x00ffffff) | (uint32_t{ext_rcode} << 24);
  w.u32(ttl);
  const size_t len_at = w.buf.size();
  w.u16(0);
  if (auto r = writeRData(w, rr); !r) return r;
  const size_t len = w.buf.size() - len_at - 2;
  if (len > 0xffff) return Fail("dns: rdata too long");
  w.buf[len_at] = static_cast<uint8_t>(len >> 8);
  w.buf[len_at + 1] = static_cast<uint8_t>(len);
  return {};
}

Result<std::vector<uint8_t>> packParts(const Msg& m, std::span<const RR> an, std::span<const RR> ns,
                                       std::span<const RR> ex) {
  Writer w(m.compress);
  w.buf.reserve(512);
  const auto& h = m.hdr;
  if (m.question.size() > 0xffff || an.size() > 0xffff || ns.size() > 0xffff || ex.size() > 0xffff) {
    return Fail("dns: too many records");
  }
  w.u16(h.id);
  uint16_t flags = static_cast<uint16_t>((h.response ? 0x8000 : 0) | ((h.opcode & 0xf) << 11) |
                                         (h.authoritative ? 0x0400 : 0) | (h.truncated ? 0x0200 : 0) |
                                         (h.recursion_desired ? 0x0100 : 0) |
                                         (h.recursion_available ? 0x0080 : 0) | (h.zero ? 0x0040 : 0) |
                                         (h.authenticated_data ? 0x0020 : 0) |
                                         (h.checking_disabled ? 0x0010 : 0) | (h.rcode & 0xf));
  w.u16(flags);
  w.u16(static_cast<uint16_t>(m.question.size()));
  w.u16(static_cast<uint16_t>(an.size()));
  w.u16(static_cast<uint16_t>(ns.size()));
  w.u16(static_cast<uint16_t>(ex.size()));
  for (const auto& q : m.question) {
    if (auto r = w.name(q.name, true); !r) return std::unexpected(r.error());
    w.u16(q.qtype);
    w.u16(q.qclass);
  }
  // The upper rcode bits travel in the first OPT record of the additional section, the one
  // Unpack reads them from; any other OPT record is written as it is.
  const uint16_t ext = static_cast<uint16_t>(h.rcode >> 4);
  const RR* edns = nullptr;
  for (const auto& rr : ex) {
    if (rr.rrtype == type::OPT) {
      edns = &rr;
      break;
    }
  }
  for (auto sec : {an, ns, ex}) {
    for (const auto& rr : sec) {
      if (auto r = writeRR(w, rr, &rr == edns, ext); !r) return std::unexpected(r.error());
      if (w.buf.size() > MaxMsgSize) return Fail("dns: message longer than 65535 bytes");
    }
  }
  if (w.buf.size() > MaxMsgSize) return Fail("dns: message longer than 65535 bytes");
  return std::move(w.buf);
}

}  // namespace

Result<std::vector<uint8_t>> Pack(const Msg& m) { return packParts(m, m.answer, m.ns, m.extra); }

size_t PackedLen(const Msg& m) {
  auto p = Pack(m);
  return p ? p->size() : 0;
}

Result<Msg> Unpack(std::span<const uint8_t> wire) {
  if (wire.size() > MaxMsgSize) return Fail("dns: message longer than 65535 bytes");
  Reader r(wire);
  Msg m;
  TRY(id, r.u16());
  TRY(flags, r.u16());
  TRY(qd, r.u16());
  TRY(an, r.u16());
  TRY(nsc, r.u16());
  TRY(ar, r.u16());
  auto& h = m.hdr;
  h.id = id;
  h.response = flags & 0x8000;
  h.opcode = static_cast<uint8_t>((flags >> 11) & 0xf);
  h.authoritative = flags & 0x0400;
  h.truncated = flags & 0x0200;
  h.recursion_desired = flags & 0x0100;
  h.recursion_available = flags & 0x0080;
  h.zero = flags & 0x0040;
  h.authenticated_data = flags & 0x0020;
  h.checking_disabled = flags & 0x0010;
  h.rcode = flags & 0xf;
  // Counts are only trusted as far as the bytes go: nothing is reserved from them.
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    TRY(n, r.name());
    TRY(t, r.u16());
    TRY(c, r.u16());
    q.name = std::move(n);
    q.qtype = t;
    q.qclass = c;
    m.question.push_back(std::move(q));
  }
  std::pair<std::vector<RR>*, uint16_t> secs[] = {{&m.answer, an}, {&m.ns, nsc}, {&m.extra, ar}};
  for (auto& [sec, count] : secs) {
    for (uint16_t i = 0; i < count; ++i) {
      TRY(rr, readRR(r));
      sec->push_back(std::move(rr));
    }
  }
  if (const RR* opt = m.Edns0()) h.rcode = static_cast<uint16_t>(h.rcode | ((opt->ttl >> 24) << 4));
  return m;
}

void Truncate(Msg& m, size_t size) {
  size = std::clamp(size, MinMsgSize, MaxMsgSize);
  if (PackedLen(m) <= size) return;
  std::vector<RR> opt, rest;
  for (auto& rr : m.extra) (rr.rrtype == type::OPT && opt.empty() ? opt : rest).push_back(std::move(rr));
  auto fits = [&](std::span<const RR> an, std::span<const RR> ns, std::span<const RR> ex) {
    auto p = packParts(m, an, ns, ex);
    return p && p->size() <= size;
  };
  if (!opt.empty() && !fits({}, {}, opt)) opt.clear();
  // The largest prefix of a section that still fits, by bisection (lengths grow with counts).
  auto largest = [&](size_t n, auto&& ok) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (ok(mid)) lo = mid; else hi = mid - 1;
    }
    return lo;
  };
  std::span<const RR> all_an(m.answer), all_ns(m.ns);
  const size_t k_an = largest(all_an.size(), [&](size_t k) { return fits(all_an.first(k), {}, opt); });
  const size_t k_ns = k_an < all_an.size() ? 0 : largest(all_ns.size(), [&](size_t k) {
    return fits(all_an, all_ns.first(k), opt);
  });
  std::vector<RR> ex = opt;
  if (k_an == all_an.size() && k_ns == all_ns.size()) {
    for (auto& rr : rest) {
      ex.push_back(rr);
      if (!fits(all_an, all_ns, ex)) {
        ex.pop_back();
        break;
      }
    }
  }
  const bool dropped = k_an < all_an.size() || k_ns < all_ns.size();
  m.answer.resize(k_an);
  m.ns.resize(k_ns);
  m.extra = std::move(ex);
  if (dropped) m.hdr.truncated = true;
}

}  // namespace lunvo::dns
