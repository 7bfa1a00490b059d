#pragma once
// LUNVO_TESTING_SANITIZED is defined in a test built with AddressSanitizer or ThreadSanitizer
// (g++ says so with __SANITIZE_*__, clang with __has_feature). Such a build counts the
// sanitizer's shadow memory, redzones and quarantine in a process's resident figures, and its
// runtime needs free descriptors of its own (to report), so tests of resident memory per
// connection or of descriptor exhaustion mean nothing there.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUNVO_TESTING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUNVO_TESTING_SANITIZED 1
#endif
#endif
