// Histograms of integer labels, plain and weighted, with per-share buffers
// instead of atomics.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "../runtime/kernel.hpp"
#include "arith.hpp"
#include "grain.hpp"

namespace sorvane::coreops {

/// Adds weight(i) to bins[arr[i]] for i in [begin, end); a label outside
/// [0, m) stops the block with ValueError-kind invalid_argument.
template <class A, class W, class Weight>
void count_block(const A* arr, std::size_t begin, std::size_t end, W* bins, std::size_t m, Weight weight) {
    for (std::size_t i = begin; i < end; ++i) {
        const A label = arr[i];
        if (!rt::in_range(label, m)) throw rt::outside("arr", i, label, m);
        bins[label] = wrap_add(bins[label], weight(i));
    }
}

/// counts (m bins) ← histogram of arr (n labels) with T ≥ 1 shares. Shares
/// 0 … T−2 count blocks of ⌈n/T⌉ labels into buffers of their own, the last
/// share counts straight into `counts`; buffers are then added in order, so
/// float bins receive S_last + S_0 + … + S_(T−2). Bins are added in blocks
/// over the team when the buffers are large, each bin in that same order.
template <class A, class W, class Weight>
void histogram_parallel(const A* arr, std::size_t n, W* counts, std::size_t m, std::uint64_t T, Weight weight) {
    const std::uint64_t chunk = (n + T - 1) / T;
    std::vector<std::unique_ptr<W[]>> buffers(T - 1);
    // The shares are cut by T whatever the team; a short array runs them on
    // fewer threads.
    rt::run_shares(T, [&](std::uint64_t t) {
        const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(t * chunk, n));
        if (t == T - 1) {
            std::fill(counts, counts + m, W{});
            count_block(arr, start, n, counts, m, weight);
        } else {
            buffers[t].reset(new W[m]());  // zeroed by the share that fills it
            count_block(arr, start, std::min<std::size_t>(start + chunk, n), buffers[t].get(), m, weight);
        }
    }, rt::worth(n + m, kEntryGrain));
    auto add = [&](std::size_t b0, std::size_t b1) {
        for (std::uint64_t t = 0; t + 1 < T; ++t) {
            const W* buffer = buffers[t].get();
            for (std::size_t b = b0; b < b1; ++b) counts[b] = wrap_add(counts[b], buffer[b]);
        }
    };
    const std::uint64_t merge = std::min<std::uint64_t>(T, rt::worth((T - 1) * m, kEntryGrain));
    if (merge <= 1)
        add(0, m);
    else
        rt::parallel_blocks(m, merge, add);
}

template <class A, class W, class Weight>
void histogram_serial(const A* arr, std::size_t n, W* counts, std::size_t m, Weight weight) {
    std::fill(counts, counts + m, W{});
    count_block(arr, 0, n, counts, m, weight);
}

struct UnitWeight {
    unsigned int operator()(std::size_t) const { return 1u; }
};

template <class W>
struct ArrayWeight {
    const W* weights;
    W operator()(std::size_t i) const { return weights[i]; }
};

}  // namespace sorvane::coreops
