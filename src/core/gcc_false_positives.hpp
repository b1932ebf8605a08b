#pragma once
// GCC 12's known false positives that arise in one file's own code, silenced
// only around the body of such a file, between KELO_GCC_FALSE_POSITIVES_BEGIN
// and KELO_GCC_FALSE_POSITIVES_END; other compilers keep every warning.
//
// KELO_GCC_STRING_COPY_FALSE_POSITIVES, after the begin: libstdc++'s string
// concatenation, whose copy it flags as overrunning a short string's inline
// buffer on a path where the text is on the heap (under either name).
#if defined(__GNUC__) && !defined(__clang__)
#define KELO_GCC_FALSE_POSITIVES_BEGIN _Pragma("GCC diagnostic push")
#define KELO_GCC_STRING_COPY_FALSE_POSITIVES \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"") _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")
#define KELO_GCC_FALSE_POSITIVES_END _Pragma("GCC diagnostic pop")
#else
#define KELO_GCC_FALSE_POSITIVES_BEGIN
#define KELO_GCC_STRING_COPY_FALSE_POSITIVES
#define KELO_GCC_FALSE_POSITIVES_END
#endif
