// The content parse of rule sets: text and YAML line by line, the binary form through ReadUrs.
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "common/yamlbudget/yamlbudget.h"
#include "rules/provider/strategy.h"

namespace lunvo::rules::provider {

namespace pv = constant::provider;

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The "payload" and "rules" lists of a YAML document, or nothing when it does not read. A
// document past the expansion budget gives nothing and sets *tooLarge.
struct Payload {
  std::vector<std::string> payload, rules;
};

std::optional<Payload> decodePayload(const std::string& doc, Error* tooLarge = nullptr) {
  try {
    YAML::Node root = YAML::Load(doc);
    if (auto r = common::yamlbudget::CheckExpandedSize(root, doc.size()); !r) {
      if (tooLarge) *tooLarge = r.error();
      return std::nullopt;
    }
    Payload out;
    if (!root.IsMap()) return root.IsNull() ? std::optional<Payload>(out) : std::nullopt;
    auto list = [](const YAML::Node& n, std::vector<std::string>& dst) -> bool {
      if (!n || n.IsNull()) return true;
      if (!n.IsSequence()) return false;
      for (const auto& item : n) {
        if (item.IsNull()) {
          dst.emplace_back();
        } else if (item.IsScalar()) {
          dst.push_back(item.Scalar());
        } else {
          return false;
        }
      }
      return true;
    };
    if (!list(root["payload"], out.payload) || !list(root["rules"], out.rules)) return std::nullopt;
    return out;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

bool isNullWord(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

}  // namespace

std::optional<std::string> QuickPayloadItem(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "- ") return std::nullopt;
  i += 2;
  while (i < line.size() && line[i] == ' ') ++i;
  std::string_view rest = line.substr(i);
  // The reader breaks lines at "\n" and "\r\n" only: a lone "\r" is part of the text, so it
  // is left for the reader to decide on.
  if (rest.ends_with("\r\n")) {
    rest.remove_suffix(2);
  } else if (rest.ends_with('\n')) {
    rest.remove_suffix(1);
  }
  const auto end = rest.find_last_not_of(' ');
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end + 1);
  auto plainChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._+-/,=@:").find(c) != std::string_view::npos;
  };
  if (rest.front() == '\'' || rest.front() == '"') {
    const char q = rest.front();
    if (rest.size() < 2 || rest.back() != q) return std::nullopt;
    std::string_view inner = rest.substr(1, rest.size() - 2);
    if (inner.find(q) != std::string_view::npos || inner.find('\\') != std::string_view::npos) return std::nullopt;
    for (char c : inner) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
    }
    return std::string(inner);
  }
  const char first = rest.front();
  // "-", ":" and "," may not start a plain text here, nor the reserved "@".
  if (!plainChar(first) || first == '-' || first == ':' || first == ',' || first == '@' || rest.back() == ':')
    return std::nullopt;
  for (char c : rest) {
    if (!plainChar(c)) return std::nullopt;
  }
  if (isNullWord(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> DecodePayloadItem(std::string_view header, std::string_view line) {
  std::string doc(header);
  doc.append(line);
  auto p = decodePayload(doc);
  if (!p) return std::nullopt;
  std::string entry;
  if (!p->rules.empty()) entry = p->rules.front();
  if (!p->payload.empty()) entry = p->payload.front();
  return entry;
}

Result<void> RulesParse(std::span<const uint8_t> content, RuleStrategy& s, pv::RuleFormat format) {
  s.Reset();
  if (format == pv::RuleFormat::UrsRule) return ReadUrs(content, s);
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  // Each body line is read as its own one-item document below the header line, so an entry
  // must be a complete one-line item; the header buffer is reused for every line.
  std::string buf;
  size_t headerLen = 0;
  bool header = false;
  bool simpleHeader = false;  // the header is "payload:" or "rules:" at column 0
  // A line that expands past the YAML budget fails the whole set, unlike a line that does not
  // read: a set holding one is hostile, not mistyped.
  Error tooLarge;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const bool complete = nl != std::string_view::npos;
    const std::string_view line = text.substr(pos, complete ? nl - pos + 1 : std::string_view::npos);
    pos = complete ? nl + 1 : text.size();
    if (!complete && format == pv::RuleFormat::YamlRule && !header) {
      return Fail("file must have a `payload` field");
    }
    if (format != pv::RuleFormat::YamlRule && format != pv::RuleFormat::TextRule) return Fail(ErrInvalidFormat());
    const std::string_view trimmed = trimSpace(line);
    if (format == pv::RuleFormat::TextRule) {
      if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
      s.Insert(std::string(trimmed));
      continue;
    }
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    if (!header) {
      buf.append(line);
      headerLen = buf.size();
      buf.append("  - ''");
      auto p = decodePayload(buf, &tooLarge);
      if (tooLarge) return Fail(tooLarge);
      buf.resize(headerLen);
      if (!p || (p->payload.empty() && p->rules.empty())) {
        buf.clear();
        continue;
      }
      header = true;
      simpleHeader = trimmed == "payload:" || trimmed == "rules:";
      simpleHeader = simpleHeader && line.starts_with(trimmed);
      continue;
    }
    // Most lines are one plain or quoted item below a column-0 key: those are read directly,
    // with the result the YAML reader gives; every other line goes through the reader.
    std::string entry;
    std::optional<std::string> quick;
    if (simpleHeader) quick = QuickPayloadItem(line);
    if (quick) {
      entry = std::move(*quick);
    } else {
      buf.append(line);
      auto p = decodePayload(buf, &tooLarge);
      if (tooLarge) return Fail(tooLarge);
      buf.resize(headerLen);
      if (!p) continue;
      if (!p->rules.empty()) entry = p->rules.front();
      if (!p->payload.empty()) entry = p->payload.front();
    }
    if (entry.empty()) continue;
    s.Insert(entry);
  }
  s.FinishInsert();
  return {};
}

}  // namespace lunvo::rules::provider
