#pragma once
// Follows a bounded ring of records (the log and request lists) and numbers each entry as it
// arrives. Records carry no identity of their own (two log lines of the same instant and text
// are alike), so a list built on them is keyed by this number.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/collections.h"

namespace lunvo::app::views {

template <class T>
class RingMirror {
public:
  struct Entry {
    std::uint64_t seq = 0;
    T value;
  };

  // Call on every notification of the ring's holder, which notifies once per add or clear: the
  // entries the ring gained since the last call are numbered, those it dropped are dropped.
  // A ring over other storage (a new list) is taken whole, with new numbers.
  void sync(const FixedList<T>& ring) {
    const std::size_t size = ring.size();
    if (!m_known || !ring.sharesStorageWith(*m_known) || size < m_lastSize) {
      m_entries.clear();
      append(ring, 0);
    } else if (size > m_lastSize) {
      append(ring, m_lastSize);
    } else if (size == ring.maxLength() && size > 0) {
      // Full: the add dropped the oldest entry and appended one.
      append(ring, size - 1);
    }
    while (m_entries.size() > size) { m_entries.pop_front(); }
    m_known.emplace(ring.copyWith());
    m_lastSize = size;
  }

  const std::deque<Entry>& entries() const { return m_entries; }

private:
  void append(const FixedList<T>& ring, std::size_t from) {
    for (std::size_t i = from; i < ring.size(); ++i) { m_entries.push_back({m_nextSeq++, ring[i]}); }
  }

  std::optional<FixedList<T>> m_known;
  std::size_t m_lastSize = 0;
  std::uint64_t m_nextSeq = 1;
  std::deque<Entry> m_entries;
};

// Indices into all of the entries that picked holds, picked being a subsequence of all (a
// filter's result, in order): matched greedily from the front, which is exact because equal
// records pass or fail a filter alike.
template <class T, class Eq>
std::vector<std::size_t> subsequenceIndices(const std::vector<T>& all, const std::vector<T>& picked, Eq same) {
  std::vector<std::size_t> out;
  out.reserve(picked.size());
  std::size_t i = 0;
  for (const T& p : picked) {
    while (i < all.size() && !same(all[i], p)) { ++i; }
    if (i == all.size()) { break; }
    out.push_back(i++);
  }
  return out;
}

}  // namespace lunvo::app::views
