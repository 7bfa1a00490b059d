#pragma once
// yaml-cpp loads an alias as a second reference to its anchor's node, so a few hundred bytes
// of nested aliases load as a small graph that stands for billions of nodes. Every reader that
// walks the graph (decoding a record or a proxy's options, converting to JSON) meets each
// shared node once per reference, so its time and memory follow the expanded size. Documents
// from outside (profiles, proxy-provider lists, rule sets) are checked here right after loading:
// once a document passes, every later walk over it is bounded by the budget.

#include <cstddef>

#include <yaml-cpp/yaml.h>

#include "common/base/error.h"

namespace lunvo::common::yamlbudget {

// Nodes a document may have after alias expansion: about a hundred times the largest profiles
// and subscriptions in use, which rarely use aliases at all.
inline constexpr size_t kMaxNodes = 1'000'000;
// Scalar text that expansion may add to a document beyond its own size: a long scalar behind
// many aliases is copied once per reference by readers that keep the text.
inline constexpr size_t kMaxExtraText = size_t(64) << 20;

// "yaml: document exceeds 1000000 nodes after alias expansion"
const Error& ErrTooManyNodes();
// "yaml: document exceeds 67108864 bytes of text after alias expansion"
const Error& ErrTooMuchText();

// Walks doc as a reader following every alias would, counting each node once per reference
// (map keys and values, sequence items) and the bytes of each scalar met; stops and fails as
// soon as the count passes kMaxNodes or the text passes sourceSize + kMaxExtraText. The walk
// keeps its own stack, so an alias inside its own anchor (a cycle) only runs the count up.
[[nodiscard]] Result<void> CheckExpandedSize(const YAML::Node& doc, size_t sourceSize);

}  // namespace lunvo::common::yamlbudget
