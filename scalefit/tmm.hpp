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

/// Is a stored count non-zero? ±0 and NaN count as zero: a float takes part
/// only when it is ordered and unequal to 0, one comparison.
template <class T>
inline bool nonzero(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v > 0 || v < 0;
    else
        return v != 0;
}

/// Is x a positive normal float32 number: its logarithm, reciprocal and
/// products keep their precision.
inline bool normal(float x) { return x >= std::numeric_limits<float>::min() && x <= std::numeric_limits<float>::max(); }

/// Is x a library size inside the contract: positive and finite.
inline bool positive_finite(float x) { return x > 0.0f && x <= std::numeric_limits<float>::max(); }

/// Is a stored non-zero count outside the contract (positive, finite as
/// float32)? Negative values of signed types; for floats also ±∞ and a
/// float64 that float32 holds only as ±∞. `c` is its float32 value; the sign
/// is taken from the stored value, so a negative float64 that float32 holds
/// as −0 is refused too.
template <class C>
inline bool outside_contract(C stored, float c) {
    if constexpr (std::is_unsigned_v<C>)
        return false;
    else if constexpr (std::is_integral_v<C>)
        return stored < 0;
    else
        return !(stored >= 0 && c <= std::numeric_limits<float>::max());
}

/// log2(a / b) of positive finite float32 values, in float64: no quotient
/// over- or underflows there.
inline double log2_ratio(float a, float b) {
    return std::log2(static_cast<double>(a)) - std::log2(static_cast<double>(b));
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

/// The least and the largest float32 value of the reference row's non-zero
/// counts, and whether they are all positive and finite (`plain`).
struct RowRange {
    bool plain = true;
    float lo = std::numeric_limits<float>::infinity(), hi = 0.0f;
};

/// No gene: no count outside the contract was read.
inline constexpr std::uint32_t kNoGene = UINT32_MAX;

/// What every sample of a call shares, read only (the per-sample outputs are
/// written by the sample's thread alone).
template <class C, class L>
struct Problem {
    const C* X;                 ///< num_samples × num_genes counts, rows `stride` elements apart
    std::size_t stride;
    std::uint32_t num_samples, num_genes, ref_sample;
    const L* library_size;      ///< one per sample
    float* scalefit;            ///< output, one per sample
    float logratio_trim, sum_trim, A_cutoff;
    // Made once per call, before any sample.
    float ref_library_size = 0, inverse_ref_library_size = 0;
    const float* inverse_relative_library_size = nullptr;  ///< L_ref / L_k, one per sample
    const float* log_normalized_X_ref = nullptr;           ///< log2(c(ref, g) / L_ref), one per gene
    RowRange ref_range{};             ///< of the reference row
    std::uint32_t ref_bad = kNoGene;  ///< first gene of the reference row outside the contract
    // Per sample, besides its factor: the exponent of the factor (0 for a
    // factor of 1), and the first gene of its row outside the contract that
    // it read (the call is then refused; that sample's factor is left 1).
    float* exponent = nullptr;
    std::uint32_t* bad = nullptr;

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

/// The TMM factor of one sample, and what scale() needs to know of it.
struct Factor {
    float value = 1.0f;
    float exponent = 0.0f;  ///< log2 of the factor
    std::uint32_t bad = kNoGene;
};

/// A sample's library size as float32, its reciprocal, L_ref / L_k, and
/// whether every gene of the sample needs float64 logarithms (a reciprocal
/// or the ratio not normal). Library sizes are inside the contract.
struct Sizes {
    float library_size, inverse_library_size, relative;
    bool all_wide;
};

/// The genes kept for a sample, and what the gene loop found: the least and
/// the largest float32 count among the genes with both counts non-zero (the
/// literal loop only), or the first gene whose count is outside the contract
/// (the careful loop, which then stops).
struct Kept {
    std::uint32_t n = 0;
    bool large_enough_logR = false;
    std::uint32_t bad = kNoGene;
    float lo = std::numeric_limits<float>::infinity(), hi = 0.0f;
};

/// The gene loop of sample k: fills logR, absE and the two counts of the kept
/// genes (both counts non-zero, absE above A_cutoff) in gene order. The
/// careful loop also stops at a count outside the contract and forms in
/// float64 what would leave float32's normal range; on every other gene it
/// gives the literal bits, as the literal loop does, which notes the range of
/// the counts instead (two selects per gene, beside two logarithms): a count
/// outside the contract leaves that range's ground, so the careful loop runs
/// again and finds it. A NaN count, in either row, skips its gene as a zero.
template <bool Careful, class C, class L>
[[gnu::noinline]] Kept keep_genes(const Problem<C, L>& p, std::uint32_t k, const Sizes& z, Scratch& s) {
    const C* ref = p.row(p.ref_sample);
    const C* row = p.row(k);
    float* logR = s.logR.get();
    float* absE = s.absE.get();
    float* counts = s.counts.get();
    float* ref_counts = s.ref_counts.get();
    const float inverse_library_size = z.inverse_library_size, relative = z.relative;
    std::uint32_t n = 0;
    bool large_enough_logR = false;
    float lo = std::numeric_limits<float>::infinity(), hi = 0.0f;
    for (std::uint32_t g = 0; g < p.num_genes; ++g) {
        const C ref_count = ref[g];
        if (!nonzero(ref_count)) continue;
        const C count = row[g];
        if (!nonzero(count)) continue;
        const float c = as_float(count);
        if constexpr (!Careful) {
            lo = c < lo ? c : lo;
            hi = c > hi ? c : hi;
        }
        float a = (log2f(c * inverse_library_size) + p.log_normalized_X_ref[g]) * 0.5f;
        bool wide = false;
        double log_c = 0.0, log_r = 0.0;
        if constexpr (Careful) {
            // The reference row is inside the contract (checked first).
            if (outside_contract(count, c)) [[unlikely]]
                return {n, large_enough_logR, g};
            const float r = as_float(ref_count);
            // Below float32's range a float64 count is zero there, as ±0 is.
            if constexpr (std::is_same_v<C, double>)
                if (c == 0.0f || r == 0.0f) continue;
            const float ratio = c / r;
            wide = z.all_wide || !(normal(c * inverse_library_size) && normal(ratio) && normal(ratio * relative));
            if (wide) {
                log_c = log2_ratio(c, z.library_size);
                log_r = log2_ratio(r, p.ref_library_size);
                a = static_cast<float>((log_c + log_r) * 0.5);
            }
        }
        if (p.A_cutoff >= a) continue;  // a NaN on either side keeps the gene
        const float r = as_float(ref_count);
        const float m = wide ? static_cast<float>(log_c - log_r) : log2f((c / r) * relative);
        logR[n] = m;
        absE[n] = a;
        counts[n] = c;
        ref_counts[n] = r;
        ++n;
        if (std::fabs(m) >= 1e-6f) large_enough_logR = true;
    }
    return {n, large_enough_logR, kNoGene, lo, hi};
}

/// Did the literal gene loop of a sample suffice? When its library sizes and
/// the reference's have normal reciprocals and ratio, the reference's
/// non-zero counts are positive and finite, and the sample's counts of the
/// genes with both counts non-zero lie in [lo, hi] (all positive and
/// finite), every such gene's c / L_k, c / r and (c / r) · L_ref / L_k lies
/// between those of the bounds (rounding is monotone): when these are
/// normal, no gene needed more. A negative count gives lo < 0, a float64
/// count that is ±0 in float32 lo ≤ 0, an infinite one (or beyond float32)
/// hi = ∞.
inline bool literal_sufficed(const Sizes& z, const RowRange& r, const Kept& kept) {
    const float lo = kept.lo, hi = kept.hi;
    if (z.all_wide || !r.plain) return false;
    if (lo > hi) return true;  // no gene with both counts non-zero
    if (!(lo > 0.0f && hi <= std::numeric_limits<float>::max())) return false;
    const float low = lo / r.hi, high = hi / r.lo;
    return normal(lo * z.inverse_library_size) && normal(hi * z.inverse_library_size) && normal(low) &&
           normal(high) && normal(low * z.relative) && normal(high * z.relative);
}

/// The weighted mean log ratio of the genes inside both trims in float64,
/// for a sample inside the contract whose float32 weights or sums leave the
/// normal range (counts or library sizes far from 1, or a variance that
/// cancels). A gene whose variance is 0 although its counts are within their
/// library sizes (both counts equal to them) weighs infinitely: the mean is
/// then that of such genes alone. Returns NaN when the weights sum to 0.
template <class Inside>
inline double wide_weighted_mean(const float* logR, const float* counts, const float* ref_counts, std::uint32_t n,
                                 float library_size, float ref_library_size, Inside&& inside) {
    const double total_inverse = 1.0 / static_cast<double>(library_size) + 1.0 / static_cast<double>(ref_library_size);
    double total_weight = 0.0, weighted_sum = 0.0, dominant_sum = 0.0;
    std::uint32_t dominant = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!inside(i)) continue;
        const double c = counts[i], r = ref_counts[i];
        const double variance = (1.0 / r + 1.0 / c) - total_inverse;
        if (!(variance > 0.0) && counts[i] <= library_size && ref_counts[i] <= ref_library_size) {
            dominant_sum += logR[i];
            ++dominant;
            continue;
        }
        const double weight = 1.0 / variance;
        total_weight += weight;
        weighted_sum += logR[i] * weight;
    }
    if (dominant != 0) return dominant_sum / dominant;
    if (total_weight == 0.0 || total_weight != total_weight) return std::numeric_limits<double>::quiet_NaN();
    return weighted_sum / total_weight;
}

/// The unscaled TMM factor of sample k: 2 to the weighted mean of the log
/// ratios of the genes kept (both counts non-zero, mean log expression above
/// A_cutoff) and inside both trims.
///
/// Inside the contract (positive finite counts and library sizes) a value
/// whose float32 arithmetic would leave the normal range is formed in
/// float64 instead: a gene's absE and logR when a product or quotient of its
/// counts and library sizes is not a normal float (they are logarithms of
/// ratios, which float64 holds for any float32 values), the weighted mean
/// when a weight is not a positive normal float or a sum overflows. Every
/// other value keeps the literal float32 bits.
template <class C, class L>
Factor sample_factor(const Problem<C, L>& p, std::uint32_t k, Scratch& s) {
    Factor result;
    const float library_size = as_float(p.library_size[k]);
    const float inverse_library_size = 1.0f / library_size;
    const float relative = p.inverse_relative_library_size[k];
    const float* logR = s.logR.get();
    const float* counts = s.counts.get();
    const float* ref_counts = s.ref_counts.get();

    const Sizes z{library_size, inverse_library_size, relative,
                  !(normal(inverse_library_size) && normal(p.inverse_ref_library_size) && normal(relative))};
    // The literal loop first; the careful one only when the counts it met, or
    // the library sizes, leave that loop's ground (it then starts over).
    bool careful = z.all_wide || !p.ref_range.plain;
    Kept kept;
    if (!careful) {
        kept = keep_genes<false>(p, k, z, s);
        careful = !literal_sufficed(z, p.ref_range, kept);
    }
    if (careful) kept = keep_genes<true>(p, k, z, s);
    result.bad = kept.bad;
    if (kept.bad != kNoGene || !kept.large_enough_logR) return result;
    const std::uint32_t n = kept.n;
    average_ranks(logR, n, s.logR_rank.get(), s.rank);
    average_ranks(s.absE.get(), n, s.absE_rank.get(), s.rank);
    const Bounds ratio = trim_bounds(n, p.logratio_trim);
    const Bounds mean = trim_bounds(n, p.sum_trim);

    const float total_inverse_library_size = inverse_library_size + p.inverse_ref_library_size;
    const float* logR_rank = s.logR_rank.get();
    const float* absE_rank = s.absE_rank.get();
    auto inside = [&](std::uint32_t i) {
        return ratio.lo <= logR_rank[i] && logR_rank[i] <= ratio.hi && mean.lo <= absE_rank[i] &&
               absE_rank[i] <= mean.hi;
    };
    float total_weight = 0.0f, weighted_logR_sum = 0.0f;
    bool uneven = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!inside(i)) continue;
        const float variance = (1.0f / ref_counts[i] + 1.0f / counts[i]) - total_inverse_library_size;
        const float weight = 1.0f / variance;
        uneven |= !normal(weight);
        total_weight += weight;
        weighted_logR_sum += logR[i] * weight;
    }
    float exponent;
    if (uneven || !std::isfinite(total_weight) || !std::isfinite(weighted_logR_sum)) [[unlikely]] {
        const double wide = wide_weighted_mean(logR, counts, ref_counts, n, library_size, p.ref_library_size, inside);
        if (wide != wide) return result;
        exponent = static_cast<float>(wide);
    } else {
        if (total_weight == 0.0f || total_weight != total_weight) return result;
        exponent = weighted_logR_sum / total_weight;
    }
    result.exponent = exponent;
    result.value = exp2f(exponent);
    return result;
}

// ---------------------------------------------------------------- the call

/// Refuses count X[pos], outside the contract: a value that is not finite by
/// its position with units (sample, gene), a negative one (or a float64
/// beyond float32) by the interval the counts must lie in. Unsigned counts
/// are never outside it.
template <class C>
    requires(!std::is_unsigned_v<C>)
[[noreturn]] void refuse_count(const C* X, std::size_t pos, std::size_t stride) {
    const C v = X[pos];
    if constexpr (std::is_floating_point_v<C>) {
        if (!std::isfinite(v)) throw rt::entry_not_finite("X", pos, v, "sample", pos / stride, "gene", pos % stride);
        throw rt::entry_outside("X", pos, v, 0.0, std::numeric_limits<float>::max());
    } else {
        throw rt::outside("X", pos, v, std::size_t{1} << std::numeric_limits<C>::digits);
    }
}

/// Refuses library_size[k], which is not positive and finite as float32.
template <class L>
[[noreturn]] void refuse_library_size(L v, std::size_t k) {
    if constexpr (std::is_floating_point_v<L>)
        if (!std::isfinite(v)) throw rt::entry_not_finite("library_size", k, v);
    throw rt::entry_outside("library_size", k, static_cast<double>(v), std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max());
}

/// The per-call values: L_ref / L_k for every sample and the reference's
/// log-normalised counts for every gene (−∞ for a zero count, never read;
/// formed in float64 where the float32 product leaves the normal range, as
/// sample_factor does). Refuses, before any sample is computed, the first
/// library size that is not positive and finite as float32, and a count of
/// the reference row outside the contract (naming the first count outside
/// it that the call reads, which may lie in a sample row before it).
template <class C, class L>
void prepare(Problem<C, L>& p, float* inverse_relative_library_size, float* log_normalized_X_ref) {
    const float ref_library_size = as_float(p.library_size[p.ref_sample]);
    p.ref_library_size = ref_library_size;
    p.inverse_ref_library_size = 1.0f / ref_library_size;
    bool sizes = true;
    for (std::uint32_t k = 0; k < p.num_samples; ++k) {
        const float size = as_float(p.library_size[k]);
        sizes &= positive_finite(size);
        inverse_relative_library_size[k] = ref_library_size / size;
    }
    if (!sizes) [[unlikely]]
        for (std::uint32_t k = 0;; ++k)
            if (!positive_finite(as_float(p.library_size[k]))) refuse_library_size(p.library_size[k], k);
    const bool all_wide = !normal(p.inverse_ref_library_size);
    const C* ref = p.row(p.ref_sample);
    RowRange range;
    for (std::uint32_t g = 0; g < p.num_genes; ++g) {
        const float r = as_float(ref[g]);
        const float x = r * p.inverse_ref_library_size;
        float a = log2f(x);
        if ((all_wide | !normal(x)) & positive_finite(r)) [[unlikely]]
            a = static_cast<float>(log2_ratio(r, ref_library_size));
        log_normalized_X_ref[g] = a;
        if (nonzero(ref[g])) {
            if (outside_contract(ref[g], r) && p.ref_bad == kNoGene) p.ref_bad = g;
            range.plain = range.plain && positive_finite(r);
            range.lo = r < range.lo ? r : range.lo;
            range.hi = r > range.hi ? r : range.hi;
        }
    }
    if constexpr (!std::is_unsigned_v<C>)
        if (p.ref_bad != kNoGene) [[unlikely]] {
            // The samples before the reference read their counts where its own
            // are non-zero; the first such count outside the contract comes first.
            for (std::uint32_t k = 0; k < p.ref_sample; ++k)
                for (std::uint32_t g = 0; g < p.num_genes; ++g) {
                    const C count = p.row(k)[g];
                    if (nonzero(ref[g]) && nonzero(count) && outside_contract(count, as_float(count)))
                        refuse_count(p.X, static_cast<std::size_t>(k) * p.stride + g, p.stride);
                }
            refuse_count(p.X, static_cast<std::size_t>(p.ref_sample) * p.stride + p.ref_bad, p.stride);
        }
    p.ref_range = range;
    p.inverse_relative_library_size = inverse_relative_library_size;
    p.log_normalized_X_ref = log_normalized_X_ref;
}

template <class C, class L>
inline void store(const Problem<C, L>& p, std::uint32_t k, const Factor& f) {
    p.scalefit[k] = f.value;
    p.exponent[k] = f.exponent;
    p.bad[k] = f.bad;
}

/// Work a thread should take at the least, in genes of a sample: each gene
/// costs a few dozen operations (logarithms, two rank sorts, the weights).
inline constexpr std::uint64_t kGeneGrain = 1024;

/// Every sample's unscaled factor: in sample order for T ≤ 1, else in T
/// proportional blocks [⌊S·t/T⌋, ⌊S·(t+1)/T⌋), run over the threads granted,
/// no more than the genes of all samples are worth.
/// Each thread sizes one scratch set for all of its blocks and keeps it until
/// the region ends, so the region's peak is one set per thread whenever the
/// threads run; a thread that cannot have its set computes none of its blocks,
/// and the error of the lowest such thread is rethrown after the region.
template <class C, class L>
void all_factors(const Problem<C, L>& p, std::uint64_t T) {
    if (T <= 1) {
        Scratch s(p.num_genes);
        for (std::uint32_t k = 0; k < p.num_samples; ++k) store(p, k, sample_factor(p, k, s));
        return;
    }
    std::vector<std::unique_ptr<Scratch>> scratch(rt::team_size(T));
    rt::FirstError errors;
    const std::uint64_t work = std::uint64_t{p.num_samples} * p.num_genes;
    rt::region(std::min(T, rt::worth(work, kGeneGrain)), [&](std::uint64_t thread, std::uint64_t granted) {
        errors.guard(thread, [&] {
            scratch[thread] = std::make_unique<Scratch>(p.num_genes);
            for (std::uint64_t block = thread; block < T; block += granted) {
                const rt::Range r = rt::proportional_block(p.num_samples, T, block);
                for (std::size_t k = r.begin; k < r.end; ++k) {
                    const auto sample = static_cast<std::uint32_t>(k);
                    store(p, sample, sample_factor(p, sample, *scratch[thread]));
                }
            }
        });
    });
    errors.rethrow();
}

/// Refuses the first count outside the contract that the samples read, if
/// any: each sample notes the first of its row, and the rows are in order,
/// so the lowest position is the same for every thread count.
template <class C, class L>
void refuse_bad_counts(const Problem<C, L>& p) {
    if constexpr (!std::is_unsigned_v<C>)
        for (std::uint32_t k = 0; k < p.num_samples; ++k)
            if (p.bad[k] != kNoGene) [[unlikely]]
                refuse_count(p.X, static_cast<std::size_t>(k) * p.stride + p.bad[k], p.stride);
}

/// A scaled library size beyond float32: its sample and float64 value.
struct Overflow {
    std::uint32_t sample = kNoGene;
    double value = 0.0;
};

/// Scales the factors to geometric mean 1, then multiplies each by L_k. The log
/// sum takes four partial sums over whole groups of four samples, combined as
/// (p0 + p2) + (p1 + p3), then the remaining samples one by one; with three
/// samples or fewer it is a plain sum in sample order.
///
/// When a factor, the scale or a scaled factor is not a normal float32
/// (exponents beyond float32's), the scaling runs in float64 on the exponents
/// instead: L_k × 2^(e_k − mean e). A result beyond float32 is returned (the
/// first) before anything is written.
template <class C, class L>
Overflow scale(const Problem<C, L>& p) {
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
    bool odd = !normal(s);
    for (std::uint32_t k = 0; k < N; ++k) odd |= !normal(f[k]) | !normal(f[k] * s);
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    if (odd) [[unlikely]] {
        double mean = 0.0;
        for (std::uint32_t k = 0; k < N; ++k) mean += p.exponent[k];
        mean /= N;
        auto value = [&](std::uint32_t k) {
            const double size = as_float(p.library_size[k]);
            return size * std::exp2(static_cast<double>(p.exponent[k]) - mean);
        };
        for (std::uint32_t k = 0; k < N; ++k)
            if (value(k) > kFloatMax) return {k, value(k)};
        for (std::uint32_t k = 0; k < N; ++k) f[k] = static_cast<float>(value(k));
        return {};
    }
    for (std::uint32_t k = 0; k < N; ++k)
        if (!((f[k] * s) * as_float(p.library_size[k]) <= std::numeric_limits<float>::max()))
            return {k, static_cast<double>(f[k]) * s * as_float(p.library_size[k])};
    for (std::uint32_t k = 0; k < N; ++k) f[k] = (f[k] * s) * as_float(p.library_size[k]);
    return {};
}

}  // namespace sorvane::scalefit
