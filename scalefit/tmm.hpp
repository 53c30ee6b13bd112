// TMM normalisation factors of the samples of a dense samples × genes count
// matrix against one reference sample. Every sample's factor is computed by
// one thread with the same float32 operations in the same order, so the
// result does not depend on the path or the thread count; the final scaling
// runs once, afterwards.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <math.h>

#include "../runtime/kernel.hpp"

namespace sorvane::scalefit {

// ---------------------------------------------------------------- conversions

/// A count or a library size as float32, rounded once: 64-bit integers go
/// straight to float32 (never through double, which would round twice), and
/// unsigned values of 2^31 or 2^63 and above stay positive. The build is IEEE,
/// so a double beyond the float32 range becomes ±infinity.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);
template <class T>
inline float as_float(T v) {
    return static_cast<float>(v);
}

/// Is a stored count non-zero? For floating-point counts ±0 and NaN count as
/// zero: a value takes part only when it compares as less or greater than 0.
template <class T>
inline bool nonzero(T v) {
    if constexpr (std::is_unsigned_v<T>)
        return v != 0;
    else
        return v > 0 || v < 0;
}

/// A float32 product truncated toward zero to a signed 64-bit integer; NaN and
/// magnitudes of 2^63 or more give the most negative value.
inline std::int64_t truncate_to_int64(float x) {
    if (!(x > -0x1p63f && x < 0x1p63f)) return INT64_MIN;
    return static_cast<std::int64_t>(x);
}

/// The trim bounds of n kept genes: ranks from `lo` to `hi`, both inclusive.
/// Only the low 32 bits of the truncated product take part, and the bounds
/// wrap as unsigned 32-bit values (a product truncating to −1 gives 0 and n + 1).
struct Bounds {
    float lo, hi;
};
inline Bounds trim_bounds(std::uint32_t n, float trim) {
    const std::uint32_t t = static_cast<std::uint32_t>(static_cast<std::uint64_t>(
        truncate_to_int64(trim * static_cast<float>(n))));
    return {static_cast<float>(static_cast<std::uint32_t>(t + 1u)), static_cast<float>(static_cast<std::uint32_t>(n - t))};
}

// ---------------------------------------------------------------- ranks

/// Sort key of a float32 value: ascending keys in ascending value order, with
/// −0 and +0 on one key and every NaN on a key above +∞. Branch-free, so the
/// loop that makes the keys vectorises.
inline constexpr std::uint32_t kNaNKey = 0xFFFFFFFFu;
inline std::uint32_t order_key(float v) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    b = v == 0.0f ? 0u : b;
    const std::uint32_t flip = static_cast<std::uint32_t>(static_cast<std::int32_t>(b) >> 31) | 0x80000000u;
    return v != v ? kNaNKey : (b ^ flip);
}

/// Scratch of the rank sort: entries (key << 32 | position), a second buffer
/// for the radix passes, and the byte counts of the keys, four interleaved
/// copies so that runs of one byte value do not wait on one counter.
struct RankScratch {
    std::unique_ptr<std::uint64_t[]> entries, spare;
    std::uint32_t counts[4][4][256];

    explicit RankScratch(std::size_t n)
        : entries(std::make_unique_for_overwrite<std::uint64_t[]>(n)),
          spare(std::make_unique_for_overwrite<std::uint64_t[]>(n)) {}
};

/// Gives each of n float32 values its rank among them, counted from 1; a run
/// of equal values (sorted places i … j − 1) shares float32(i + 1 + j) × 0.5,
/// the sum taken in unsigned 32 bits. NaN values sort after every number,
/// each its own run. Writes ranks[0 … n).
inline void average_ranks(const float* values, std::uint32_t n, float* ranks, RankScratch& s) {
    std::uint64_t* e = s.entries.get();
    for (std::uint32_t p = 0; p < n; ++p) e[p] = (std::uint64_t{order_key(values[p])} << 32) | p;
    // Small inputs sort directly; larger ones by four stable radix passes over
    // the key bytes (256 buckets keep every write stream in the first-level
    // cache), skipping a pass whose byte is common to all. Only the key
    // orders: equal values share their rank whatever order their positions
    // end in.
    constexpr std::uint32_t kDirect = 192;
    if (n <= kDirect) {
        std::sort(e, e + n);
    } else {
        auto& counts = s.counts;
        std::fill(&counts[0][0][0], &counts[0][0][0] + 4 * 4 * 256, 0u);
        auto count = [&](std::uint32_t copy, std::uint64_t entry) {
            const std::uint32_t key = static_cast<std::uint32_t>(entry >> 32);
            ++counts[copy][0][key & 0xFF];
            ++counts[copy][1][(key >> 8) & 0xFF];
            ++counts[copy][2][(key >> 16) & 0xFF];
            ++counts[copy][3][key >> 24];
        };
        std::uint32_t p = 0;
        for (const std::uint32_t whole = n - n % 4; p < whole; p += 4)
            for (std::uint32_t copy = 0; copy < 4; ++copy) count(copy, e[p + copy]);
        for (; p < n; ++p) count(0, e[p]);
        std::uint64_t* src = e;
        std::uint64_t* dst = s.spare.get();
        for (int pass = 0; pass < 4; ++pass) {
            std::uint32_t next[256];
            std::uint32_t sum = 0;
            bool common = false;
            for (int d = 0; d < 256; ++d) {
                const std::uint32_t here = counts[0][pass][d] + counts[1][pass][d] + counts[2][pass][d] + counts[3][pass][d];
                common |= here == n;
                next[d] = sum;
                sum += here;
            }
            if (common) continue;
            const int shift = 32 + 8 * pass;
            for (std::uint32_t q = 0; q < n; ++q) {
                const std::uint64_t x = src[q];
                dst[next[static_cast<std::uint32_t>(x >> shift) & 0xFF]++] = x;
            }
            std::swap(src, dst);
        }
        e = src;
    }
    for (std::uint32_t i = 0; i < n;) {
        const std::uint32_t key = static_cast<std::uint32_t>(e[i] >> 32);
        std::uint32_t j = i + 1;
        if (key != kNaNKey)
            while (j < n && static_cast<std::uint32_t>(e[j] >> 32) == key) ++j;
        const float rank = static_cast<float>(static_cast<std::uint32_t>(i + 1u + j)) * 0.5f;
        for (std::uint32_t m = i; m < j; ++m) ranks[static_cast<std::uint32_t>(e[m])] = rank;
        i = j;
    }
}

// ---------------------------------------------------------------- one sample

/// What every sample of a call shares, read only.
template <class C, class L>
struct Problem {
    const C* X;                 ///< num_samples × num_genes counts, rows `stride` elements apart
    std::size_t stride;
    std::uint32_t num_samples, num_genes, ref_sample;
    const L* library_size;      ///< one per sample
    float* scalefit;            ///< output, one per sample
    float logratio_trim, sum_trim, A_cutoff;
    // Made once per call, before any sample.
    float inverse_ref_library_size = 0;
    const float* inverse_relative_library_size = nullptr;  ///< L_ref / L_k, one per sample
    const float* log_normalized_X_ref = nullptr;           ///< log2(c(ref, g) / L_ref), one per gene

    const C* row(std::uint32_t k) const { return X + static_cast<std::size_t>(k) * stride; }
};

/// One sample's working arrays, `num_genes` entries each, reused from sample
/// to sample; a sample reads only the entries it wrote.
struct Scratch {
    std::unique_ptr<float[]> logR, absE, logR_rank, absE_rank, counts, ref_counts;
    RankScratch rank;

    explicit Scratch(std::size_t genes)
        : logR(std::make_unique_for_overwrite<float[]>(genes)),
          absE(std::make_unique_for_overwrite<float[]>(genes)),
          logR_rank(std::make_unique_for_overwrite<float[]>(genes)),
          absE_rank(std::make_unique_for_overwrite<float[]>(genes)),
          counts(std::make_unique_for_overwrite<float[]>(genes)),
          ref_counts(std::make_unique_for_overwrite<float[]>(genes)),
          rank(genes) {}
};

/// The unscaled TMM factor of sample k: 2 to the weighted mean of the log
/// ratios of the genes kept (both counts non-zero, mean log expression above
/// A_cutoff) and inside both trims.
template <class C, class L>
float sample_factor(const Problem<C, L>& p, std::uint32_t k, Scratch& s) {
    const float inverse_library_size = 1.0f / as_float(p.library_size[k]);
    const float relative = p.inverse_relative_library_size[k];
    const C* ref = p.row(p.ref_sample);
    const C* row = p.row(k);
    float* logR = s.logR.get();
    float* absE = s.absE.get();
    float* counts = s.counts.get();
    float* ref_counts = s.ref_counts.get();

    std::uint32_t n = 0;
    bool large_enough_logR = false;
    for (std::uint32_t g = 0; g < p.num_genes; ++g) {
        const C ref_count = ref[g];
        if (!nonzero(ref_count)) continue;
        const C count = row[g];
        if (!nonzero(count)) continue;
        const float c = as_float(count);
        const float a = (log2f(c * inverse_library_size) + p.log_normalized_X_ref[g]) * 0.5f;
        if (p.A_cutoff >= a) continue;  // a NaN on either side keeps the gene
        const float r = as_float(ref_count);
        const float m = log2f((c / r) * relative);
        logR[n] = m;
        absE[n] = a;
        counts[n] = c;
        ref_counts[n] = r;
        ++n;
        if (std::fabs(m) >= 1e-6f) large_enough_logR = true;
    }
    if (!large_enough_logR) return 1.0f;

    average_ranks(logR, n, s.logR_rank.get(), s.rank);
    average_ranks(absE, n, s.absE_rank.get(), s.rank);
    const Bounds ratio = trim_bounds(n, p.logratio_trim);
    const Bounds mean = trim_bounds(n, p.sum_trim);

    const float total_inverse_library_size = inverse_library_size + p.inverse_ref_library_size;
    const float* logR_rank = s.logR_rank.get();
    const float* absE_rank = s.absE_rank.get();
    float total_weight = 0.0f, weighted_logR_sum = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!(ratio.lo <= logR_rank[i] && logR_rank[i] <= ratio.hi && mean.lo <= absE_rank[i] &&
              absE_rank[i] <= mean.hi))
            continue;
        const float variance = (1.0f / ref_counts[i] + 1.0f / counts[i]) - total_inverse_library_size;
        const float weight = 1.0f / variance;
        total_weight += weight;
        weighted_logR_sum += logR[i] * weight;
    }
    if (total_weight == 0.0f || total_weight != total_weight) return 1.0f;
    return exp2f(weighted_logR_sum / total_weight);
}

// ---------------------------------------------------------------- the call

/// The per-call values: L_ref / L_k for every sample and the reference's
/// log-normalised counts for every gene (−∞ for a zero count, never read).
template <class C, class L>
void prepare(Problem<C, L>& p, float* inverse_relative_library_size, float* log_normalized_X_ref) {
    const float ref_library_size = as_float(p.library_size[p.ref_sample]);
    p.inverse_ref_library_size = 1.0f / ref_library_size;
    for (std::uint32_t k = 0; k < p.num_samples; ++k)
        inverse_relative_library_size[k] = ref_library_size / as_float(p.library_size[k]);
    const C* ref = p.row(p.ref_sample);
    for (std::uint32_t g = 0; g < p.num_genes; ++g)
        log_normalized_X_ref[g] = log2f(as_float(ref[g]) * p.inverse_ref_library_size);
    p.inverse_relative_library_size = inverse_relative_library_size;
    p.log_normalized_X_ref = log_normalized_X_ref;
}

/// Every sample's unscaled factor: in sample order for T ≤ 1, else in T
/// proportional blocks [⌊S·t/T⌋, ⌊S·(t+1)/T⌋), run over the threads granted.
/// Each thread sizes one scratch set for all of its blocks and keeps it until
/// the region ends, so the region's peak is one set per thread whenever the
/// threads run; a thread that cannot have its set computes none of its blocks,
/// and the error of the lowest such thread is rethrown after the region.
template <class C, class L>
void all_factors(const Problem<C, L>& p, std::uint64_t T) {
    if (T <= 1) {
        Scratch s(p.num_genes);
        for (std::uint32_t k = 0; k < p.num_samples; ++k) p.scalefit[k] = sample_factor(p, k, s);
        return;
    }
    std::vector<std::unique_ptr<Scratch>> scratch(rt::team_size(T));
    rt::FirstError errors;
    rt::region(T, [&](std::uint64_t thread, std::uint64_t granted) {
        errors.guard(thread, [&] {
            scratch[thread] = std::make_unique<Scratch>(p.num_genes);
            for (std::uint64_t block = thread; block < T; block += granted) {
                const rt::Range r = rt::proportional_block(p.num_samples, T, block);
                for (std::size_t k = r.begin; k < r.end; ++k)
                    p.scalefit[k] = sample_factor(p, static_cast<std::uint32_t>(k), *scratch[thread]);
            }
        });
    });
    errors.rethrow();
}

/// Scales the factors to geometric mean 1, then multiplies each by L_k. The log
/// sum takes four partial sums over whole groups of four samples, combined as
/// (p0 + p2) + (p1 + p3), then the remaining samples one by one; with three
/// samples or fewer it is a plain sum in sample order.
template <class C, class L>
void scale(const Problem<C, L>& p) {
    const std::uint32_t N = p.num_samples;
    float* f = p.scalefit;
    float sum = 0.0f;
    std::uint32_t i = 0;
    if (N >= 4) {
        float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (const std::uint32_t whole = N - N % 4; i < whole; i += 4)
            for (int r = 0; r < 4; ++r) part[r] = part[r] + logf(f[i + r]);
        sum = (part[0] + part[2]) + (part[1] + part[3]);
    }
    for (; i < N; ++i) sum = sum + logf(f[i]);
    const float s = expf(-sum / static_cast<float>(N));
    for (std::uint32_t k = 0; k < N; ++k) f[k] = f[k] * s;
    for (std::uint32_t k = 0; k < N; ++k) f[k] = f[k] * as_float(p.library_size[k]);
}

}  // namespace sorvane::scalefit
