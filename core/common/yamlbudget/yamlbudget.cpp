/*
 * Measures a loaded YAML document at its expanded size and fails once it exceeds the node or text
 * budget. The walk is depth-first over an explicit stack of iterator pairs, so deep nesting uses
 * heap memory rather than the call stack. Nodes are counted before they are entered, which also
 * bounds the stack.
 */
#include "common/yamlbudget/yamlbudget.h"

#include <vector>

#include <fmt/format.h>

namespace lunvo::common::yamlbudget {

// Built on first use and never destroyed, so the reference stays valid even during program exit.
const Error& ErrTooManyNodes() {
  static const Error& e =
      *new Error(Error::New(fmt::format("yaml: document exceeds {} nodes after alias expansion", kMaxNodes)));
  return e;
}

const Error& ErrTooMuchText() {
  static const Error& e = *new Error(
      Error::New(fmt::format("yaml: document exceeds {} bytes of text after alias expansion", kMaxExtraText)));
  return e;
}

Result<void> CheckExpandedSize(const YAML::Node& doc, size_t sourceSize) {
  // A collection being walked: the next entry, the end, and whether entries are key-value pairs.
  struct Frame {
    YAML::const_iterator it, end;
    bool map;
  };
  std::vector<Frame> stack;
  size_t nodes = 0;
  size_t text = 0;
  const size_t maxText = sourceSize + kMaxExtraText;
  // Counts n; a non-empty collection is entered after the current step.
  auto visit = [&](const YAML::Node& n) -> Result<void> {
    // Exactly kMaxNodes still passes; the next node fails.
    if (++nodes > kMaxNodes) return Fail(ErrTooManyNodes());
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        text += n.Scalar().size();
        if (text > maxText) return Fail(ErrTooMuchText());
        break;
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        if (n.begin() != n.end()) stack.push_back(Frame{n.begin(), n.end(), n.IsMap()});
        break;
      default: break;
    }
    return {};
  };
  if (auto r = visit(doc); !r) return r;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.end) {
      stack.pop_back();
      continue;
    }
    // visit may grow the stack, which moves top: take the entry first.
    const auto entry = *top.it;
    ++top.it;
    if (top.map) {
      const YAML::Node key = entry.first;
      const YAML::Node value = entry.second;
      if (auto r = visit(key); !r) return r;
      if (auto r = visit(value); !r) return r;
    } else {
      const YAML::Node item = entry;
      if (auto r = visit(item); !r) return r;
    }
  }
  return {};
}

}  // namespace lunvo::common::yamlbudget
