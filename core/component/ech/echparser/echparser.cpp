/*
 * Turns the wire bytes of an ECHConfigList into ECHConfig values that own copies of their fields.
 * ParseECHConfigList checks the outer length, then gives ParseECHConfig all the bytes still left
 * and advances by the length in the entry's header. Inside an entry a Reader consumes the fields
 * in wire order, and nested Readers split the cipher suites and the extensions. The first field
 * that cannot be read fails the whole parse, so no partial list is returned.
 */
#include "component/ech/echparser/echparser.h"

#include <optional>

namespace lunvo::component::ech::echparser {

namespace {

// Only the address is used: EchConfigErr attaches it and IsEchConfigErr looks for it, so message
// text alone never identifies the error.
int g_ech_config_err_tag;

// Reads big-endian fields and length-prefixed areas off the front of a byte span.
class Reader {
public:
  // Borrows the bytes: they must outlive the Reader and the spans it returns.
  explicit Reader(std::span<const uint8_t> data) : d_(data) {}
  bool empty() const { return d_.empty(); }

  std::optional<uint8_t> u8() {
    if (d_.empty()) return std::nullopt;
    const uint8_t v = d_[0];
    d_ = d_.subspan(1);
    return v;
  }
  std::optional<uint16_t> u16() {
    if (d_.size() < 2) return std::nullopt;
    const auto v = static_cast<uint16_t>((d_[0] << 8) | d_[1]);
    d_ = d_.subspan(2);
    return v;
  }
  std::optional<std::span<const uint8_t>> bytes(size_t n) {
    // Must come before first(n), which is undefined past the end. A zero n succeeds with an empty
    // span, which callers can tell from nullopt.
    if (d_.size() < n) return std::nullopt;
    auto v = d_.first(n);
    d_ = d_.subspan(n);
    return v;
  }
  std::optional<std::span<const uint8_t>> prefixed8() {
    auto n = u8();
    return n ? bytes(*n) : std::nullopt;
  }
  // If the area does not fit, its prefix is already consumed, so a caller must stop at the failure
  // instead of reading on.
  std::optional<std::span<const uint8_t>> prefixed16() {
    auto n = u16();
    return n ? bytes(*n) : std::nullopt;
  }

private:
  std::span<const uint8_t> d_;
};

std::vector<uint8_t> copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return Error::Tagged("tls: malformed ECHConfig", &g_ech_config_err_tag);
  return Error::Tagged(fmt::format("tls: malformed ECHConfig, invalid {} field", field), &g_ech_config_err_tag);
}

bool IsEchConfigErr(const Error& err) { return static_cast<bool>(err.FindTag(&g_ech_config_err_tag)); }

Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data) {
  Reader header(data);
  ParsedECHConfig out;
  ECHConfig& ec = out.Config;
  auto version = header.u16();
  if (!version) return Fail(EchConfigErr("version"));
  auto length = header.u16();
  if (!length) return Fail(EchConfigErr("length"));
  // This precedes the version check, so a skipped entry must also fit; ParseECHConfigList relies
  // on that to step over it.
  if (data.size() < size_t{*length} + 4) return Fail(EchConfigErr("length"));
  if (*version != kVersionDraft13) {
    out.Skip = true;
    return out;
  }
  ec.Raw = copy(data.first(size_t{*length} + 4));
  ec.Version = *version;
  ec.Length = *length;

  // Only the declared contents are read: a field running past them is malformed, even when
  // the bytes of the next entry would make it complete.
  Reader s(data.subspan(4, *length));
  auto config_id = s.u8();
  if (!config_id) return Fail(EchConfigErr("config_id"));
  ec.ConfigID = *config_id;
  auto kem_id = s.u16();
  if (!kem_id) return Fail(EchConfigErr("kem_id"));
  ec.KemID = *kem_id;
  auto public_key = s.prefixed16();
  if (!public_key) return Fail(EchConfigErr("public_key"));
  ec.PublicKey = copy(*public_key);
  auto suites = s.prefixed16();
  if (!suites) return Fail(EchConfigErr("cipher_suites"));
  // Each suite takes 4 bytes, so an 8-byte area gives two and an empty one none. One byte left
  // over fails as kdf_id, two or three as aead_id.
  for (Reader cs(*suites); !cs.empty();) {
    ECHCipher c;
    auto kdf = cs.u16();
    if (!kdf) return Fail(EchConfigErr("cipher_suites kdf_id"));
    auto aead = cs.u16();
    if (!aead) return Fail(EchConfigErr("cipher_suites aead_id"));
    c.KDFID = *kdf;
    c.AEADID = *aead;
    ec.SymmetricCipherSuite.push_back(c);
  }
  auto max_name = s.u8();
  if (!max_name) return Fail(EchConfigErr("maximum_name_length"));
  ec.MaxNameLength = *max_name;
  auto public_name = s.prefixed8();
  if (!public_name) return Fail(EchConfigErr("public_name"));
  ec.PublicName = copy(*public_name);
  auto extensions = s.prefixed16();
  if (!extensions) return Fail(EchConfigErr("extensions"));
  for (Reader ex(*extensions); !ex.empty();) {
    ECHExtension e;
    auto type = ex.u16();
    if (!type) return Fail(EchConfigErr("extensions type"));
    auto body = ex.prefixed16();
    if (!body) return Fail(EchConfigErr("extensions data"));
    e.Type = *type;
    e.Data = copy(*body);
    ec.Extensions.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  // The whole size is compared, not its low 16 bits: a list longer than the length field can
  // express is malformed, not a list of a different length.
  if (data.size() < 2 || size_t{static_cast<uint16_t>((data[0] << 8) | data[1])} != data.size() - 2) {
    return Fail("tls: malformed ECHConfigList");
  }
  std::vector<ECHConfig> configs;
  for (auto rest = data.subspan(2); !rest.empty();) {
    // Keeps rest[2] and rest[3] below in bounds.
    if (rest.size() < 4) return Fail("tls: malformed ECHConfig");
    auto parsed = ParseECHConfig(rest);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->Skip) configs.push_back(std::move(parsed->Config));
    const size_t length = static_cast<size_t>((rest[2] << 8) | rest[3]);
    // Cannot overrun, since ParseECHConfig succeeded only with 4 + length bytes present. Each step
    // removes at least 4 bytes, so the loop ends.
    rest = rest.subspan(4 + length);
  }
  return configs;
}

}  // namespace lunvo::component::ech::echparser
