// The coreops kernels embed draws from and selects with, as bound at import:
// plain function pointers, so kernels call them with no interpreter involved.
#pragma once

namespace sorvane::embed {

/// PCG32 streams: seeding, unbiased integers in [0, n), uniform and normal
/// floats. Each call advances the state it is given.
struct Random {
    unsigned long long (*srand)(const unsigned long long seed);
    unsigned int (*randint)(const unsigned int n, unsigned long long* state);
    float (*uniform)(unsigned long long* state);
    float (*normal)(unsigned long long* state);
};

/// The max-heap of neighbour candidates: replace the root and sift it down;
/// sort into ascending distance.
struct Heap {
    void (*replace_top)(unsigned int* indices, float* distances, const unsigned int index, const float distance,
                        const unsigned int size);
    void (*sort)(unsigned int* indices, float* distances, const unsigned int size);
};

}  // namespace sorvane::embed
