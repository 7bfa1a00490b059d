// Reader of the binary domain-set form of rule-set files.
#include "component/trie/domain_set.h"

namespace lunvo::component::trie {

namespace {

// Consumes n bytes from the front of in; EOF when none are left, unexpected EOF when some are.
Result<std::span<const uint8_t>> take(std::span<const uint8_t>& in, size_t n) {
  if (in.size() < n) {
    return Fail(in.empty() ? errors::EOF_() : errors::UnexpectedEOF());
  }
  auto out = in.first(n);
  in = in.subspan(n);
  return out;
}

uint64_t be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// A count of items of the given size. Below 1: "length is invalid". More items than the
// remaining bytes can hold: the end-of-data error, before anything is allocated.
Result<size_t> readCount(std::span<const uint8_t>& in, size_t itemSize) {
  auto raw = take(in, 8);
  if (!raw) return Fail(raw.error());
  auto count = static_cast<int64_t>(be64(*raw));
  if (count < 1) return Fail(ErrLengthInvalid());
  if (static_cast<uint64_t>(count) > in.size() / itemSize) {
    return Fail(in.empty() ? errors::EOF_() : errors::UnexpectedEOF());
  }
  return static_cast<size_t>(count);
}

Result<std::vector<uint64_t>> readWords(std::span<const uint8_t>& in) {
  auto count = readCount(in, 8);
  if (!count) return Fail(count.error());
  auto bytes = take(in, *count * 8);
  if (!bytes) return Fail(bytes.error());
  std::vector<uint64_t> words(*count);
  for (size_t i = 0; i < words.size(); ++i) words[i] = be64(bytes->subspan(i * 8, 8));
  return words;
}

}  // namespace

const Error& ErrVersionInvalid() {
  static const Error& e = *new Error(Error::New("version is invalid"));
  return e;
}

const Error& ErrLengthInvalid() {
  static const Error& e = *new Error(Error::New("length is invalid"));
  return e;
}

Result<std::shared_ptr<const LoudsSet>> ReadLoudsSetBin(std::span<const uint8_t>& in) {
  auto version = take(in, 1);
  if (!version) return Fail(version.error());
  if ((*version)[0] != 1) return Fail(ErrVersionInvalid());

  auto leaves = readWords(in);
  if (!leaves) return Fail(leaves.error());
  auto bitmap = readWords(in);
  if (!bitmap) return Fail(bitmap.error());
  auto labelCount = readCount(in, 1);
  if (!labelCount) return Fail(labelCount.error());
  auto labelBytes = take(in, *labelCount);
  if (!labelBytes) return Fail(labelBytes.error());
  std::string labels(reinterpret_cast<const char*>(labelBytes->data()), labelBytes->size());

  return LoudsSet::FromParts(*std::move(leaves), *std::move(bitmap), std::move(labels));
}

Result<DomainSetPtr> ReadDomainSetBin(std::span<const uint8_t>& in) {
  auto louds = ReadLoudsSetBin(in);
  if (!louds) return Fail(louds.error());
  return DomainSet::FromLouds(**louds);
}

}  // namespace lunvo::component::trie
