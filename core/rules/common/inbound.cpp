/*
 * Tests the inbound side of a connection against a fixed list of names, users or kinds. The
 * factories cut the payload at slashes through one shared splitter, which refuses empty parts, and
 * give the list to a rule whose Match is a linear search. The text reported as the payload is kept
 * apart from the list and plays no part in matching.
 */
#include "rules/common/inbound.h"

#include <algorithm>

namespace lunvo::rules::common {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An empty payload still gives one empty part and fails, as do "a//b" and "a/", so a list that is
// returned holds at least one name. " a / b" gives "a" and "b".
Result<std::vector<std::string>> splitNames(std::string_view payload, const char* emptyError) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t slash = payload.find('/', start);
    auto part = trimSpace(payload.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (part.empty()) return Fail(emptyError);
    out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::pair<bool, std::string> InName::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {contains(names_, m.InName), adapter_};
}

// A connection with an empty user matches no rule built by NewInUser, which lets no empty name
// into the list.
std::pair<bool, std::string> InUser::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {contains(users_, m.InUser), adapter_};
}

std::pair<bool, std::string> InType::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {std::find(types_.begin(), types_.end(), m.Type) != types_.end(), adapter_};
}

Result<std::shared_ptr<InName>> NewInName(std::string_view names, std::string adapter) {
  auto list = splitNames(names, "in name couldn't be empty");
  if (!list) return Fail(list.error());
  return std::make_shared<InName>(*std::move(list), std::move(adapter), std::string(names));
}

Result<std::shared_ptr<InUser>> NewInUser(std::string_view users, std::string adapter) {
  auto list = splitNames(users, "in user couldn't be empty");
  if (!list) return Fail(list.error());
  return std::make_shared<InUser>(*std::move(list), std::move(adapter), std::string(users));
}

Result<std::shared_ptr<InType>> NewInType(std::string_view types, std::string adapter) {
  auto list = splitNames(types, "in type couldn't be empty");
  if (!list) return Fail(list.error());
  std::vector<constant::Type> kinds;
  for (const auto& part : *list) {
    std::string up = ToUpper(part);
    // One name adds two kinds here, so it is handled before ParseType, which yields a single kind.
    if (up == "SOCKS") {
      kinds.push_back(constant::Type::Socks4);
      kinds.push_back(constant::Type::Socks5);
      continue;
    }
    auto t = constant::ParseType(up);
    if (!t) return Fail(t.error());
    kinds.push_back(*t);
  }
  // The payload is the whole text in upper case, with its spaces kept and "SOCKS" left unexpanded.
  return std::make_shared<InType>(std::move(kinds), std::move(adapter), ToUpper(types));
}

}  // namespace lunvo::rules::common
