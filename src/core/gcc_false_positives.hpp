#pragma once
// GCC 12's known false positives, silenced only around the body of a file
// where they arise, between KELO_GCC_FALSE_POSITIVES_BEGIN and
// KELO_GCC_FALSE_POSITIVES_END; other compilers keep every warning.
//
// It takes the frames of Boost.Asio's coroutines, which the frame type's own
// operator new allocates and its operator delete frees, for a mismatched new
// and delete (a false positive of its inlining).
//
// KELO_GCC_STRING_COPY_FALSE_POSITIVES, after the begin, adds libstdc++'s
// string concatenation, whose copy it flags as overrunning a short string's
// inline buffer on a path where the text is on the heap (under either name).
#if defined(__GNUC__) && !defined(__clang__)
#define KELO_GCC_FALSE_POSITIVES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define KELO_GCC_STRING_COPY_FALSE_POSITIVES \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"") _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")
#define KELO_GCC_FALSE_POSITIVES_END _Pragma("GCC diagnostic pop")
#else
#define KELO_GCC_FALSE_POSITIVES_BEGIN
#define KELO_GCC_STRING_COPY_FALSE_POSITIVES
#define KELO_GCC_FALSE_POSITIVES_END
#endif
