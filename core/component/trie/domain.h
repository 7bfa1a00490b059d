#pragma once
// DomainTrie: a mutable label trie mapping domain patterns to one value each.
//
// Pattern forms (case-insensitive): "example.com" exact; "*.example.com" exactly one more
// label; ".example.com" one or more labels in front; "+.example.com" the name itself and
// everything below it (stored as "example.com" and ".example.com"); "*" any single-label name;
// "+" every name. A "*" in the middle (a.*.example.com) stands for exactly one label there.
//
// Labels are stored from the top-level label down. The empty label is the dot wildcard, "*"
// the one-label wildcard. At every level an exact label beats "*", and "*" beats the dot
// wildcard. A trie is built by one task and only read once published: nothing locks it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace lunvo::component::trie {

// "invalid domain"
const Error& ErrInvalidDomain();

// Lower-cases and splits a domain at every dot. Refused (nullopt): the empty text, a text
// ending in ".", a text whose first or last character is Unicode white space, an empty label
// other than the first (a leading "." gives an empty first label). A single label must not be
// empty.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace detail {
// The same check without allocating: lower-cases into buf and gives views into it (last label
// at the back). False when the name is refused.
bool SplitInto(std::string_view domain, std::string& buf, std::vector<std::string_view>& out);

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <typename T>
class Node {
public:
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, detail::StringHash,
                                      std::equal_to<>>;

  Node* getChild(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }

  Node* getOrNewChild(std::string_view label) {
    if (Node* c = getChild(label)) return c;
    auto n = std::make_unique<Node>();
    Node* raw = n.get();
    addChild(label, std::move(n));
    return raw;
  }

  bool Inited() const { return inited_; }
  const T& Data() const { return data_; }
  void setData(T data) {
    data_ = std::move(data);
    inited_ = true;
  }

  // Calls fn(label, child) for every child.
  template <typename F>
  void forEachChild(F&& fn) const {
    if (childMap_) {
      for (const auto& [k, v] : *childMap_) fn(std::string_view(k), *v);
    } else if (childNode_) {
      fn(std::string_view(childStr_), *childNode_);
    }
  }

  bool hasChildren() const { return childNode_ || (childMap_ && !childMap_->empty()); }

  // Compacts this subtree: a one-entry map becomes the inline child, an empty map is dropped,
  // other maps are rebuilt at their exact size.
  void optimize() {
    if (childNode_) childNode_->optimize();
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
      return;
    }
    if (childMap_->size() == 1) {
      auto it = childMap_->begin();
      childStr_ = it->first;
      childNode_ = std::move(it->second);
      childMap_.reset();
      optimize();
      return;
    }
    auto fresh = std::make_unique<ChildMap>(childMap_->size());
    for (auto& [k, v] : *childMap_) {
      if (!v) continue;
      v->optimize();
      fresh->emplace(k, std::move(v));
    }
    childMap_ = std::move(fresh);
  }

private:
  void addChild(std::string_view label, std::unique_ptr<Node> child) {
    if (!childMap_ && !childNode_) {
      childStr_.assign(label);
      childNode_ = std::move(child);
      return;
    }
    if (!childMap_) {
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
      childNode_.reset();
    }
    childMap_->emplace(std::string(label), std::move(child));
  }

  std::unique_ptr<ChildMap> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  bool inited_ = false;
  T data_{};
};

// The value of a membership-only trie.
struct Empty {};

template <typename T>
class DomainTrie {
public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // "invalid domain" for a refused pattern (the trie is unchanged). A second Insert of the
  // same pattern replaces the value.
  Result<void> Insert(std::string_view domain, T data) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return Fail(ErrInvalidDomain());
    auto& ls = *labels;
    if (ls.front() == "+") {
      ls.erase(ls.begin());
      insertLabels(ls, data);
      ls.insert(ls.begin(), std::string());
      insertLabels(ls, std::move(data));
    } else {
      insertLabels(ls, std::move(data));
    }
    return {};
  }

  // The node of the best-matching pattern, or null. Null for an invalid name or one that
  // begins with a dot.
  const Node<T>* Search(std::string_view domain) const {
    thread_local std::string buf;
    thread_local std::vector<std::string_view> labels;
    if (!detail::SplitInto(domain, buf, labels)) return nullptr;
    if (labels.front().empty()) return nullptr;
    const Node<T>* n = search(root_.get(), labels, labels.size());
    return n && n->Inited() ? n : nullptr;
  }

  bool IsEmpty() const { return !root_ || !root_->hasChildren(); }

  void Optimize() { root_->optimize(); }

  // Every stored pattern's text; a pattern reached through the empty label is reported with a
  // "+" in front ("+.example.com"). Order not defined.
  void Foreach(const std::function<void(const std::string&, const T&)>& fn) const {
    std::vector<std::string_view> path;
    root_->forEachChild([&](std::string_view label, const Node<T>& child) {
      path.push_back(label);
      walk(child, path, fn);
      path.pop_back();
    });
  }

  const Node<T>& Root() const { return *root_; }

private:
  void insertLabels(const std::vector<std::string>& labels, T data) {
    Node<T>* n = root_.get();
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->getOrNewChild(*it);
    n->setData(std::move(data));
  }

  // labels[0..count) still to match, the last one first.
  static const Node<T>* search(const Node<T>* node, const std::vector<std::string_view>& labels,
                               size_t count) {
    if (count == 0) return node;
    if (const Node<T>* c = node->getChild(labels[count - 1])) {
      if (const Node<T>* n = search(c, labels, count - 1); n && n->Inited()) return n;
    }
    if (const Node<T>* c = node->getChild("*")) {
      if (const Node<T>* n = search(c, labels, count - 1); n && n->Inited()) return n;
    }
    return node->getChild("");
  }

  // path holds the labels from the root down to node (top-level first).
  static void walk(const Node<T>& node, std::vector<std::string_view>& path,
                   const std::function<void(const std::string&, const T&)>& fn) {
    node.forEachChild([&](std::string_view label, const Node<T>& child) {
      path.push_back(label);
      walk(child, path, fn);
      path.pop_back();
    });
    if (node.Inited()) fn(joinPattern(path), node.Data());
  }

  static std::string joinPattern(const std::vector<std::string_view>& path) {
    std::string s;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (it != path.rbegin()) s.push_back('.');
      s.append(*it);
    }
    // A pattern that starts with the dot wildcard is written in its "+." form. The bare
    // wildcard of the pattern "+" (the root's empty-label child) becomes "+" itself, so that a
    // set built from it still covers every name.
    if (!path.empty() && path.back().empty()) s.insert(s.begin(), '+');
    return s;
  }

  std::unique_ptr<Node<T>> root_;
};

}  // namespace lunvo::component::trie
