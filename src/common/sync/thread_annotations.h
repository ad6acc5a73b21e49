// Lock annotations that clang's -Wthread-safety checks: which mutex guards a field, which a function
// needs held, which a function takes or lets go of. Under other compilers they expand to nothing.
//
// A field written "int count_ GUARDED_BY(mu_);" may only be touched with mu_ held; a function declared
// "void fooHaveLock() REQUIRES(mu_);" may only be called with it held. The mutex must be a type marked
// as a capability (sync::Mutex in common/sync/mutex.h); std::mutex is not one.
#pragma once

#if defined(__clang__)
#define CORVANTIS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANTIS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORVANTIS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORVANTIS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORVANTIS_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVANTIS_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CORVANTIS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORVANTIS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVANTIS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANTIS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANTIS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CORVANTIS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CORVANTIS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define RETURN_CAPABILITY(x) CORVANTIS_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CORVANTIS_THREAD_ANNOTATION(no_thread_safety_analysis)
