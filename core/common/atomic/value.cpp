/*
 * Decodes JSON and YAML into Bool and Int64 holders and connects them to the JSON library's
 * conversion hooks. Decoding goes into a local result and Store comes last, so a failure at any
 * step leaves the holder as it was. The Unmarshal methods return the error as a value, while the
 * from_json hooks, which return void, throw it.
 */
#include "common/atomic/value.h"

#include <nlohmann/json.hpp>

#include "common/atomic/codec.h"

namespace lunvo::common::atomic {

namespace {
// Throws the library's type error, as every from_json does.
[[noreturn]] void throwTypeError(const nlohmann::json& j, const Error& err) {
  throw nlohmann::json::type_error::create(302, err.message(), &j);
}
}  // namespace

Result<void> Bool::UnmarshalJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  auto v = DecodeBool(*j);
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

Result<void> Bool::UnmarshalYAML(const YAML::Node& node) {
  auto v = DecodeBool(node);
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

Result<void> Int64::UnmarshalJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  auto v = DecodeInt64(*j);
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

Result<void> Int64::UnmarshalYAML(const YAML::Node& node) {
  auto v = DecodeInt64(node);
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

void to_json(nlohmann::json& j, const Bool& b) { j = b.Load(); }
void to_json(nlohmann::json& j, const Int64& i) { j = i.Load(); }

void from_json(const nlohmann::json& j, Bool& b) {
  auto v = DecodeBool(j);
  // The dereference below relies on throwTypeError never returning: an error result holds no value
  // to store.
  if (!v) throwTypeError(j, v.error());
  b.Store(*v);
}

void from_json(const nlohmann::json& j, Int64& i) {
  auto v = DecodeInt64(j);
  if (!v) throwTypeError(j, v.error());
  i.Store(*v);
}

}  // namespace lunvo::common::atomic
