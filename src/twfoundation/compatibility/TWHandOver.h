// Hand-overs that ThreadSanitizer cannot see by itself. Work posted to another
// thread through a library that is not built with the sanitizer (Qt's event
// queue, whose lock lives inside Qt) looks unsynchronised to it: everything the
// posting thread wrote before posting seems to race with what the receiving
// thread reads. The poster calls TWHandOverRelease(token) just before handing
// the object over and the receiver TWHandOverAcquire(token) before it first
// touches it; the token is any address both sides know (usually the posted
// object). Without ThreadSanitizer both are empty.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_HAND_OVER_TSAN 1
#endif
#endif
#if !defined(TW_HAND_OVER_TSAN) && defined(__SANITIZE_THREAD__)
#define TW_HAND_OVER_TSAN 1
#endif

#ifdef TW_HAND_OVER_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
inline void TWHandOverRelease(const void *token) { __tsan_release(const_cast<void *>(token)); }
inline void TWHandOverAcquire(const void *token) { __tsan_acquire(const_cast<void *>(token)); }
#else
inline void TWHandOverRelease(const void *) {}
inline void TWHandOverAcquire(const void *) {}
#endif
