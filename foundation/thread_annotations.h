// Thread-safety annotations: macros over clang's capability attributes, so
// that clang's -Wthread-safety checks at compile time that data is touched
// only under the lock that guards it and that the `...Unlocked` operations
// are called only with their owner's lock held. Under gcc they expand to
// nothing.
//
// The names carry the NIMB_ prefix because abseil (pulled in by the gRPC
// headers) defines the bare names (GUARDED_BY, ...) itself.
//
// Use:
//   NIMB_GUARDED_BY(mu)        on a data member that `mu` guards;
//   NIMB_PT_GUARDED_BY(mu)     on a pointer whose target `mu` guards;
//   NIMB_REQUIRES(mu)          on a function whose caller holds `mu` exclusively;
//   NIMB_REQUIRES_SHARED(mu)   on a function whose caller holds `mu` at least shared;
//   NIMB_EXCLUDES(mu)          on a function that takes `mu` itself;
//   NIMB_ACQUIRED_BEFORE(mu)   on a lock that is always taken before `mu`.
// The lock classes (foundation/mutex.h, foundation/shared_mutex.h,
// foundation/rw_lock.h) carry the capability and acquire/release attributes.
#pragma once

#if defined(__clang__)
#define NIMB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMB_THREAD_ANNOTATION(x)
#endif

#define NIMB_CAPABILITY(name) NIMB_THREAD_ANNOTATION(capability(name))
#define NIMB_SCOPED_CAPABILITY NIMB_THREAD_ANNOTATION(scoped_lockable)
#define NIMB_GUARDED_BY(x) NIMB_THREAD_ANNOTATION(guarded_by(x))
#define NIMB_PT_GUARDED_BY(x) NIMB_THREAD_ANNOTATION(pt_guarded_by(x))
#define NIMB_ACQUIRED_BEFORE(...) NIMB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NIMB_ACQUIRED_AFTER(...) NIMB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NIMB_REQUIRES(...) NIMB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NIMB_REQUIRES_SHARED(...) NIMB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define NIMB_ACQUIRE(...) NIMB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NIMB_ACQUIRE_SHARED(...) NIMB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define NIMB_RELEASE(...) NIMB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NIMB_RELEASE_SHARED(...) NIMB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define NIMB_TRY_ACQUIRE(...) NIMB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NIMB_TRY_ACQUIRE_SHARED(...) \
  NIMB_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define NIMB_EXCLUDES(...) NIMB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NIMB_ASSERT_CAPABILITY(x) NIMB_THREAD_ANNOTATION(assert_capability(x))
#define NIMB_RETURN_CAPABILITY(x) NIMB_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (say so
// beside each use).
#define NIMB_NO_THREAD_SAFETY_ANALYSIS NIMB_THREAD_ANNOTATION(no_thread_safety_analysis)
