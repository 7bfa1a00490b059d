/*
 * Stores, looks up and removes account secrets by key, either in the preference file or through
 * libsecret. The desktop variant queues each libsecret call on one worker thread, which posts the
 * outcome back to the event loop; preferences, the warning and the caller's callback are handled
 * there. The first libsecret failure sets a shared fallback flag, after which later tasks skip
 * libsecret and go to the file. Callbacks run from the event loop, not inside the call that was
 * given them.
 */
#include "account/secret_store.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <libsecret/secret.h>

#include "platform/log.h"
#include "platform/preferences.h"

namespace lunvo::app::account {

namespace {

// The calls below pass the "key" attribute by this name and as a string, so they must change
// together with the schema. The null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"app.lunvo.Lunvo.Account",
                                 SECRET_SCHEMA_NONE,
                                 {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Tells three cases apart: ok with a value, ok without one (no such entry), and not ok, which also
// covers a call skipped because the fallback flag was already set.
struct Outcome {
  bool ok = false;                    // the secret store answered
  std::optional<std::string> value;   // lookups
};

}  // namespace

void PreferenceSecretStore::store(const std::string& key, const std::string& value, std::function<void(bool)> done) {
  const bool ok = m_prefs.setString(key, value);
  // The write is already done; only the callback waits for the next pass of the event loop, so a
  // caller sees the same order of events as with the desktop store.
  QTimer::singleShot(0, [done, ok] { done(ok); });
}

void PreferenceSecretStore::lookup(const std::string& key, std::function<void(std::optional<std::string>)> done) {
  auto v = m_prefs.getString(key);
  QTimer::singleShot(0, [done, v] { done(v); });
}

void PreferenceSecretStore::remove(const std::string& key, std::function<void(bool)> done) {
  // The key stays, with the empty text, as the sign-in page reads it.
  const bool ok = m_prefs.setString(key, "");
  QTimer::singleShot(0, [done, ok] { done(ok); });
}

// Runs libsecret's blocking calls one after another off the event loop. A call can wait on
// the user (an unlock prompt), so going away waits for the calls still queued at most
// kDrainBound and then leaves the thread to finish on its own.
class DesktopSecretStore::Worker {
public:
  static constexpr std::chrono::seconds kDrainBound{2};

  Worker() : m_state(std::make_shared<State>()) {
    // The detached thread holds its own reference to the state, so the mutex and queue stay valid
    // if the thread outlives the Worker.
    std::thread([state = m_state] { run(*state); }).detach();
  }
  ~Worker() {
    std::unique_lock lock(m_state->mutex);
    m_state->stop = true;
    m_state->wake.notify_all();
    // Stopping does not discard tasks: the thread finishes once the queue is empty. The wait
    // releases the mutex, which the thread needs to take the remaining ones.
    m_state->drained.wait_for(lock, kDrainBound, [this] { return m_state->finished; });
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(m_state->mutex);
      m_state->tasks.push_back(std::move(task));
    }
    m_state->wake.notify_one();
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    bool finished = false;
  };
  static void run(State& s) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(s.mutex);
        s.wake.wait(lock, [&] { return s.stop || !s.tasks.empty(); });
        // An empty queue at this point means stop was set. With two tasks queued at the stop, both
        // still run and the third pass ends the thread.
        if (s.tasks.empty()) {
          s.finished = true;
          s.drained.notify_all();
          return;
        }
        task = std::move(s.tasks.front());
        s.tasks.pop_front();
      }
      // Runs without the lock, so post() on the event loop does not block while a call waits for
      // the user.
      task();
    }
  }
  std::shared_ptr<State> m_state;
};

DesktopSecretStore::DesktopSecretStore(Preferences& prefs, QObject* parent)
    : QObject(parent), m_prefs(prefs), m_file(prefs), m_worker(std::make_unique<Worker>()) {}

// Drains the worker before the other members and the QObject base go. Replies queued meanwhile
// find the store gone and return without calling done.
DesktopSecretStore::~DesktopSecretStore() { m_worker.reset(); }

void DesktopSecretStore::warnOnce() {
  if (m_warned) { return; }
  m_warned = true;
  commonPrint().log("No desktop secret store answered: the session token and a remembered password are kept in the "
                    "preference file (readable by this user only)");
}

namespace {

// Posts fn(outcome) back to the event loop (through the application object, which outlives
// every store: fn itself checks that its store is still there).
void reply(std::function<void(Outcome)> fn, Outcome o) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [fn = std::move(fn), o = std::move(o)] { fn(o); },
                            Qt::QueuedConnection);
}

}  // namespace

void DesktopSecretStore::store(const std::string& key, const std::string& value, std::function<void(bool)> done) {
  // The task can outlive this store, so it carries its own handle to the flag and a guarded
  // pointer. That pointer is tested only in the reply, on the event loop, and not on the worker
  // thread.
  auto fallback = m_fallback;
  QPointer<DesktopSecretStore> self = this;
  m_worker->post([self, fallback, key, value, done] {
    Outcome o;
    if (!fallback->load()) {
      GError* error = nullptr;
      const std::string label = "Lunvo " + key;
      o.ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                        &error, "key", key.c_str(), nullptr);
      if (error) {
        g_error_free(error);
        o.ok = false;
      }
      // Set on the worker thread, so tasks already queued behind this one skip libsecret too and
      // do not wait for another failure.
      if (!o.ok) { fallback->store(true); }
    }
    reply([self, key, value, done](Outcome o) {
      if (!self) { return; }
      if (o.ok) {
        // Never leave a copy in the clear once the secret store holds it.
        auto old = self->m_prefs.getString(key);
        // Empty text is what remove() leaves behind, so it counts as nothing to clear and saves a
        // write.
        if (old && !old->empty()) { self->m_prefs.setString(key, ""); }
        return done(true);
      }
      self->warnOnce();
      // The caller's result now comes from the file store, which invokes done itself.
      self->m_file.store(key, value, done);
    }, o);
  });
}

void DesktopSecretStore::lookup(const std::string& key, std::function<void(std::optional<std::string>)> done) {
  auto fallback = m_fallback;
  QPointer<DesktopSecretStore> self = this;
  m_worker->post([self, fallback, key, done] {
    Outcome o;
    if (!fallback->load()) {
      GError* error = nullptr;
      gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
      // A missing entry comes back as null without an error. Only a real error switches to the
      // fallback; the missing entry leaves ok true and the value empty.
      if (error) {
        g_error_free(error);
        fallback->store(true);
      } else {
        o.ok = true;
        if (secret) { o.value = std::string(secret); }
      }
      // The value was copied above; libsecret's own buffer has to go back through its matching
      // free function.
      if (secret) { secret_password_free(secret); }
    }
    reply([self, key, done](Outcome o) {
      if (!self) { return; }
      if (o.ok && o.value) { return done(o.value); }
      // A store that answered but has no entry is normal and gives no warning, though the file is
      // still searched.
      if (!o.ok) { self->warnOnce(); }
      // Nothing in the secret store: a value an earlier run had to keep in the file.
      self->m_file.lookup(key, done);
    }, o);
  });
}

void DesktopSecretStore::remove(const std::string& key, std::function<void(bool)> done) {
  auto fallback = m_fallback;
  QPointer<DesktopSecretStore> self = this;
  m_worker->post([self, fallback, key, done] {
    Outcome o;
    if (!fallback->load()) {
      GError* error = nullptr;
      secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
      // The call returns false also when nothing matched, so success is judged by the error alone
      // and removing an absent key does not trigger the fallback.
      o.ok = error == nullptr;
      if (error) {
        g_error_free(error);
        fallback->store(true);
      }
    }
    reply([self, key, done](Outcome o) {
      if (!self) { return; }
      if (!o.ok) { self->warnOnce(); }
      // The file is emptied in both cases, since it may hold a value stored while the fallback was
      // in use.
      self->m_file.remove(key, done);
    }, o);
  });
}

}  // namespace lunvo::app::account
