// Fixed-size neighbour heaps: parallel arrays of indices and float32
// distances. A max-heap keeps the k smallest distances, a min-heap the k largest.
#pragma once

namespace sorvane::coreops {

/// Sifts (e, d) down from the root within bound m. Ties go to the right child
/// and an entry equal to a child sinks below it.
template <bool Max>
inline void sift_down(unsigned int* indices, float* distances, unsigned int m, unsigned int e, float d) {
    if (m <= 1) {
        indices[0] = e;
        distances[0] = d;
        return;
    }
    unsigned int p = 0;
    for (;;) {
        unsigned int c = 2 * p + 1;
        if (c + 1 < m && (Max ? distances[c + 1] >= distances[c] : distances[c + 1] <= distances[c])) ++c;
        if (Max ? d > distances[c] : d < distances[c]) {
            indices[p] = e;
            distances[p] = d;
            return;
        }
        indices[p] = indices[c];
        distances[p] = distances[c];
        if (2 * c + 1 >= m) {
            indices[c] = e;
            distances[c] = d;
            return;
        }
        p = c;
    }
}

template <bool Max>
inline void heap_replace_top(unsigned int* indices, float* distances, const unsigned int index, const float distance,
                             const unsigned int size) {
    sift_down<Max>(indices, distances, size, index, distance);
}

/// Removes the root: the last entry is sifted down with the old size.
template <bool Max>
inline void heap_pop(unsigned int* indices, float* distances, const unsigned int size) {
    if (size == 0) return;
    sift_down<Max>(indices, distances, size, indices[size - 1], distances[size - 1]);
}

/// In-place sort: ascending for the max-heap, descending for the min-heap.
template <bool Max>
inline void heap_sort(unsigned int* indices, float* distances, const unsigned int size) {
    for (unsigned int m = size; m >= 1; --m) {
        const unsigned int root_index = indices[0];
        const float root_distance = distances[0];
        sift_down<Max>(indices, distances, m, indices[m - 1], distances[m - 1]);
        indices[m - 1] = root_index;
        distances[m - 1] = root_distance;
    }
}

}  // namespace sorvane::coreops
