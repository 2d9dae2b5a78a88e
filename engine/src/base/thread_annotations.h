// Clang's thread-safety attributes, checked by a -Wthread-safety build; on
// other compilers they are empty. Use them with pelk::Mutex (base/mutex.h):
// std::mutex carries no attribute, so the analysis cannot see through it.
#pragma once

#if defined(__clang__)
#define PELK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PELK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) PELK_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY PELK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) PELK_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) PELK_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRE(...) PELK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define REQUIRES(...) PELK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PELK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PELK_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELK_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PELK_THREAD_ATTRIBUTE(no_thread_safety_analysis)
