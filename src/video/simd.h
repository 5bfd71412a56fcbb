// Pixel loops are plain C++ for the vectoriser. On x86-64 the hottest ones
// are also built for AVX2 and picked at load time, so one binary runs
// everywhere and uses wide vectors where the processor has them. Results are
// the same on every path: the arithmetic is integer.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define TENDRA_PIXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define TENDRA_PIXEL_LOOP
#endif
