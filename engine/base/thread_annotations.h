// Clang thread-safety annotations (-Wthread-safety), as macros that expand to
// nothing on other compilers. They let the clang build check lock discipline
// at compile time; they change no behaviour.
#pragma once

#if defined(__clang__)

// Marks a class as a lock; `x` is the kind the analysis names in its warnings.
#define ORVANE_CAPABILITY(x) __attribute__((capability(x)))
// For guard objects: the acquire in the constructor and the release in the destructor are tracked
// with the object's scope.
#define ORVANE_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define ORVANE_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define ORVANE_PT_GUARDED_BY(x) __attribute__((pt_guarded_by(x)))
// Lock order declarations; the analysis can warn when the locks are taken the other way round.
#define ORVANE_ACQUIRED_BEFORE(...) __attribute__((acquired_before(__VA_ARGS__)))
#define ORVANE_ACQUIRED_AFTER(...) __attribute__((acquired_after(__VA_ARGS__)))
#define ORVANE_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define ORVANE_REQUIRES_SHARED(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#define ORVANE_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define ORVANE_ACQUIRE_SHARED(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define ORVANE_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define ORVANE_RELEASE_SHARED(...) __attribute__((release_shared_capability(__VA_ARGS__)))
// Releases a capability whether it was held exclusive or shared.
#define ORVANE_RELEASE_GENERIC(...) __attribute__((release_generic_capability(__VA_ARGS__)))
// The first argument is the return value that means the lock was taken.
#define ORVANE_TRY_ACQUIRE(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define ORVANE_TRY_ACQUIRE_SHARED(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#define ORVANE_ASSERT_SHARED_CAPABILITY(x) __attribute__((assert_shared_capability(x)))
#define ORVANE_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#define ORVANE_RETURN_CAPABILITY(x) __attribute__((lock_returned(x)))
// Turns the checking off for one function whose locking the analysis cannot follow.
#define ORVANE_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))

#else

// The same names, expanding to nothing, so annotated code compiles unchanged on other compilers.
#define ORVANE_CAPABILITY(x)
#define ORVANE_SCOPED_CAPABILITY
#define ORVANE_GUARDED_BY(x)
#define ORVANE_PT_GUARDED_BY(x)
#define ORVANE_ACQUIRED_BEFORE(...)
#define ORVANE_ACQUIRED_AFTER(...)
#define ORVANE_REQUIRES(...)
#define ORVANE_REQUIRES_SHARED(...)
#define ORVANE_ACQUIRE(...)
#define ORVANE_ACQUIRE_SHARED(...)
#define ORVANE_RELEASE(...)
#define ORVANE_RELEASE_SHARED(...)
#define ORVANE_RELEASE_GENERIC(...)
#define ORVANE_TRY_ACQUIRE(...)
#define ORVANE_TRY_ACQUIRE_SHARED(...)
#define ORVANE_ASSERT_SHARED_CAPABILITY(x)
#define ORVANE_EXCLUDES(...)
#define ORVANE_RETURN_CAPABILITY(x)
#define ORVANE_NO_THREAD_SAFETY_ANALYSIS

#endif
