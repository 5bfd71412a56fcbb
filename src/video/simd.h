// Pixel loops are plain C++ for the vectoriser. On x86-64 the hottest ones
// are also built for AVX2 and for the AVX-512 level (x86-64-v4, whose
// narrowing and gather instructions the loops profit from most) and picked at
// load time, so one binary runs everywhere and uses what the processor has.
// Results are the same on every path: the arithmetic is integer. Sanitizer
// builds keep one path: the load-time pickers run while the program is being
// relocated, before a sanitizer's runtime can take their instrumented calls.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define TENDRA_PIXEL_LOOP __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define TENDRA_PIXEL_LOOP
#endif
