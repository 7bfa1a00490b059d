#pragma once
// Records every emission of one signal with its arguments, for tests without Qt Test:
// log[i][j] is argument j of emission i.
#include <chrono>
#include <memory>
#include <vector>

#include <QObject>
#include <QVariant>
#include <QVariantList>

#include "testing/wait.h"

namespace lunvo::app::testing {

class SignalLog {
public:
  template <class Obj, class... Args>
  SignalLog(Obj* sender, void (Obj::*signal)(Args...)) : m_calls(std::make_shared<std::vector<QVariantList>>()) {
    m_connection = QObject::connect(sender, signal, [calls = m_calls](Args... args) {
      calls->push_back(QVariantList{QVariant::fromValue(args)...});
    });
  }
  ~SignalLog() { QObject::disconnect(m_connection); }
  SignalLog(const SignalLog&) = delete;
  SignalLog& operator=(const SignalLog&) = delete;

  int count() const { return static_cast<int>(m_calls->size()); }
  const QVariantList& operator[](int i) const { return (*m_calls)[static_cast<std::size_t>(i)]; }
  void clear() { m_calls->clear(); }
  // Waits (bounded) for one more emission than there was when called.
  bool wait(int ms = 10000) {
    const int before = count();
    return waitFor([&] { return count() > before; }, std::chrono::milliseconds(ms));
  }

private:
  std::shared_ptr<std::vector<QVariantList>> m_calls;
  QMetaObject::Connection m_connection;
};

}  // namespace lunvo::app::testing

