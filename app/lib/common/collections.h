#pragma once
// Bounded collections: a list that drops its oldest entry at its capacity and a put-ordered
// map of at most 1000 entries.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace lunvo::app {

// Copies of a FixedList (copyWith) share one storage: a holder stores a new object to signal a
// change without copying the entries, and every copy sees every later add.
template <class T>
class FixedList {
public:
  // A deque: dropping the oldest entry at capacity costs nothing in proportion to the size.
  using Storage = std::deque<T>;
  explicit FixedList(std::size_t maxLength, std::shared_ptr<Storage> list = std::make_shared<Storage>())
      : m_maxLength(maxLength), m_list(std::move(list)) {}

  void add(T item) {
    if (m_maxLength == 0) { return; }
    if (m_list->size() >= m_maxLength) { m_list->pop_front(); }
    m_list->push_back(std::move(item));
  }
  void clear() { m_list->clear(); }
  FixedList copyWith() const { return FixedList(m_maxLength, m_list); }
  // A snapshot, oldest first.
  std::vector<T> list() const { return std::vector<T>(m_list->begin(), m_list->end()); }
  const T& operator[](std::size_t i) const { return (*m_list)[i]; }
  std::size_t size() const { return m_list->size(); }
  std::size_t maxLength() const { return m_maxLength; }
  bool sharesStorageWith(const FixedList& o) const { return m_list == o.m_list; }

private:
  std::size_t m_maxLength;
  std::shared_ptr<Storage> m_list;
};

template <class K, class V, class Hash = std::hash<K>>
class FixedMap {
public:
  static constexpr std::size_t maxLength = 1000;

  void put(const K& key, V value) {
    if (m_map.size() >= maxLength && !m_queue.empty()) {
      m_map.erase(m_queue.front());
      m_queue.pop_front();
    }
    m_map.insert_or_assign(key, std::move(value));
    m_queue.push_back(key);
  }
  std::optional<V> get(const K& key) const {
    auto it = m_map.find(key);
    if (it == m_map.end()) { return std::nullopt; }
    return it->second;
  }
  void clear() {
    m_map.clear();
    m_queue.clear();
  }
  std::unordered_map<K, V, Hash> map() const { return m_map; }
  std::size_t size() const { return m_map.size(); }

private:
  std::unordered_map<K, V, Hash> m_map;
  std::deque<K> m_queue;
};

// Consecutive sublists of 100; the empty list gives none.
template <class T>
std::vector<std::vector<T>> batch(const std::vector<T>& list, std::size_t size = 100) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < list.size(); i += size) {
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                     list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + size)));
  }
  return out;
}

// The elements with the separator between each two.
template <class T>
std::vector<T> separated(const std::vector<T>& list, const T& separator) {
  std::vector<T> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) { out.push_back(separator); }
    out.push_back(list[i]);
  }
  return out;
}

}  // namespace lunvo::app
