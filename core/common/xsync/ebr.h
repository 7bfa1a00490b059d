#pragma once
// Epoch-based memory reclamation for lock-free readers.
//
// A reader pins its thread (Guard) for as long as it may hold references it found through
// shared atomic pointers. A writer that unlinks an object hands it to Retire instead of freeing
// it; the object is freed only after every thread that was pinned when it was unlinked has
// unpinned again. Pins nest, so code running under a Guard may take another one.
//
// One process-wide domain serves every container: a thread registers a record on its first
// pin and hands its record back, with whatever it had retired, when it exits.

#include <cstddef>

namespace lunvo::common::xsync::ebr {

using Deleter = void (*)(void*);

// Pins the calling thread for its lifetime. Cheap: one thread-local access and, for the
// outermost guard, one fenced store.
class Guard {
public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Frees p with del once no thread pinned now can still hold it. May free earlier retired
// objects of the calling thread on the way.
void Retire(void* p, Deleter del);

template <typename T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Tries to free everything retired so far that no pinned thread can hold. Returns the number
// of objects still waiting. For tests and for shutdown paths; never needed for correctness.
std::size_t Collect();

}  // namespace lunvo::common::xsync::ebr
