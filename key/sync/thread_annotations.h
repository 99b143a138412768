// Clang's thread-safety attributes, so that the compiler checks which mutex
// guards which state (-Wthread-safety). Other compilers see nothing.
#pragma once

#if defined(__clang__)
// Under clang each macro below becomes the named clang attribute, which -Wthread-safety reads.
// Elsewhere it expands to nothing, so the annotated code builds unchanged.
#define KORVELIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVELIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVELIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVELIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVELIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KORVELIN_THREAD_ANNOTATION(pt_guarded_by(x))
// REQUIRES, ACQUIRE and RELEASE take any number of capabilities. On a member with none given,
// ACQUIRE and RELEASE name the object itself, as Mutex::Lock and Unlock use them.
#define REQUIRES(...) KORVELIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVELIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVELIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVELIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KORVELIN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVELIN_THREAD_ANNOTATION(no_thread_safety_analysis)
