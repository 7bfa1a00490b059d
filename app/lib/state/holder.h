#pragma once
// The small reactive container the state holders are built on. A value holder keeps its value
// as an immutable shared object; storing a new object (identity test; scalars and texts by
// value) first mirrors it into the global state, then notifies. A derived holder recomputes
// from its inputs and notifies only when the result differs by value.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QObject>

namespace lunvo::app {

class HolderBase : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
Q_SIGNALS:
  void changed();
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
constexpr bool comparedByValue() {
  if constexpr (IsOptional<T>::value) {
    return comparedByValue<typename T::value_type>();
  } else {
    return std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>;
  }
}
}  // namespace detail

template <class T>
class ValueHolder : public HolderBase {
public:
  using Ptr = std::shared_ptr<const T>;
  using Listener = std::function<void(const Ptr& previous, const Ptr& next)>;

  ValueHolder(std::function<Ptr()> build, std::function<void(const Ptr&)> mirror, QObject* parent = nullptr)
      : HolderBase(parent), m_build(std::move(build)), m_mirror(std::move(mirror)), m_state(m_build()) {}

  const Ptr& state() const { return m_state; }
  const T& value() const { return *m_state; }

  // False when the value is the same (same object, or equal scalar): nothing happens.
  bool set(Ptr next) {
    if constexpr (detail::comparedByValue<T>()) {
      if (*next == *m_state) { return false; }
    } else {
      if (next == m_state) { return false; }
    }
    Ptr previous = std::move(m_state);
    m_state = std::move(next);
    m_mirror(m_state);
    Q_EMIT changed();
    for (const auto& l : std::vector(m_listeners)) { l(previous, m_state); }
    return true;
  }
  bool set(T next) { return set(std::make_shared<const T>(std::move(next))); }

  void listen(Listener listener, bool fireImmediately = false) {
    if (fireImmediately) { listener(nullptr, m_state); }
    m_listeners.push_back(std::move(listener));
  }

  // Reads the global state again (what a holder created anew after disposal starts from).
  void rebuild() { m_state = m_build(); }

private:
  std::function<Ptr()> m_build;
  std::function<void(const Ptr&)> m_mirror;
  Ptr m_state;
  std::vector<Listener> m_listeners;
};

template <class T>
class DerivedHolder : public HolderBase {
public:
  DerivedHolder(std::function<T()> compute, const std::vector<HolderBase*>& inputs, QObject* parent = nullptr)
      : HolderBase(parent), m_compute(std::move(compute)), m_value(m_compute()) {
    for (HolderBase* in : inputs) { QObject::connect(in, &HolderBase::changed, this, [this] { recompute(); }); }
  }
  const T& value() const { return m_value; }
  int recomputations() const { return m_recomputations; }
  void listen(std::function<void(const T& previous, const T& next)> listener, bool fireImmediately = false) {
    if (fireImmediately) { listener(m_value, m_value); }
    m_listeners.push_back(std::move(listener));
  }

private:
  void recompute() {
    ++m_recomputations;
    T next = m_compute();
    if (next == m_value) { return; }
    T previous = std::exchange(m_value, std::move(next));
    Q_EMIT changed();
    for (const auto& l : std::vector(m_listeners)) { l(previous, m_value); }
  }

  std::function<T()> m_compute;
  T m_value;
  int m_recomputations = 0;
  std::vector<std::function<void(const T&, const T&)>> m_listeners;
};

// Derived holders with arguments: one member per distinct argument, made on first access.
template <class Key, class T>
class Family {
public:
  using Factory = std::function<std::unique_ptr<DerivedHolder<T>>(const Key&)>;
  explicit Family(Factory factory) : m_factory(std::move(factory)) {}
  DerivedHolder<T>& operator()(const Key& key) {
    auto it = m_members.find(key);
    if (it == m_members.end()) { it = m_members.emplace(key, m_factory(key)).first; }
    return *it->second;
  }
  std::size_t size() const { return m_members.size(); }

private:
  Factory m_factory;
  std::map<Key, std::unique_ptr<DerivedHolder<T>>> m_members;
};

}  // namespace lunvo::app
