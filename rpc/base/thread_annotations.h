// Clang thread-safety annotations; empty on other compilers.
#pragma once

#if defined(__clang__)
#define RP_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so an argument such as a mutex name is discarded unevaluated and the
// annotated code means the same with or without it.
#define RP_THREAD_ANNOTATION(x)
#endif

#define RP_CAPABILITY(x) RP_THREAD_ANNOTATION(capability(x))
#define RP_SCOPED_CAPABILITY RP_THREAD_ANNOTATION(scoped_lockable)
#define RP_GUARDED_BY(x) RP_THREAD_ANNOTATION(guarded_by(x))
#define RP_REQUIRES(...) RP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RP_EXCLUDES(...) RP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RP_ACQUIRE(...) RP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RP_RELEASE(...) RP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RP_ASSERT_CAPABILITY(x) RP_THREAD_ANNOTATION(assert_capability(x))
// For a function such as WaitUnder, whose condition variable releases and retakes the mutex inside
// its wait.
#define RP_NO_THREAD_SAFETY_ANALYSIS RP_THREAD_ANNOTATION(no_thread_safety_analysis)
