// UMAP: membership weights of each cell's neighbours, and the layout of a
// weighted edge list by stochastic gradient epochs. Single precision
// throughout, every operation rounded alone in the order written. Nothing here
// touches the interpreter.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "../runtime/finite.hpp"
#include "../runtime/kernel.hpp"
#include "random.hpp"

namespace sorvane::embed {

inline constexpr float kFloatMax = std::numeric_limits<float>::max();  // 3.4028235e38

// ---------------------------------------------------------------- membership weights

/// Membership weights of one row of K ≥ 1 squared distances D (ascending):
/// the scale is bisected until the memberships add up to `target` = log2(K).
/// Returns K; or, writing nothing, the position of an entry that is not
/// finite (it would make the row's weights NaN, or 1).
inline std::uint32_t fuzzy_row(const float* D, float* out, std::uint32_t K, float target) {
    const float rho = D[0];
    float ith_sum = 0.0f;
    for (std::uint32_t j = 0; j < K; ++j) ith_sum += D[j];
    float mean_ith = ith_sum / static_cast<float>(K);
    if (!(std::fabs(ith_sum) <= kFloatMax)) {
        // A sum that is not finite: an entry that is not, or finite entries
        // whose sum overflows. For these, the mean of the entries scaled by
        // 2^-64, which no sum of 2^32 of them overflows, scaled back: the
        // infinite mean made the floor, and with it every weight, 1.
        for (std::uint32_t j = 0; j < K; ++j)
            if (!std::isfinite(D[j])) return j;
        float scaled = 0.0f;
        for (std::uint32_t j = 0; j < K; ++j) scaled += D[j] * 0x1p-64f;
        mean_ith = scaled / static_cast<float>(K) * 0x1p64f;
    }
    float lo = 0.0f, hi = kFloatMax, mid = 1.0f;
    for (int n = 0; n < 64; ++n) {
        const float inv = 1.0f / mid;
        float psum = 0.0f;
        for (std::uint32_t j = 0; j < K; ++j) psum += D[j] - rho <= 0.0f ? 1.0f : std::exp((rho - D[j]) * inv);
        if (std::fabs(psum - target) < 1e-5f) break;
        if (psum > target) {
            hi = mid;
            mid = 0.5f * (lo + mid);
        } else {
            lo = mid;
            mid = hi == kFloatMax ? mid + mid : 0.5f * (hi + mid);  // doubling until an upper bound is known
        }
    }
    const float floor = 0.001f * mean_ith;
    const float sigma = mid > floor ? mid : floor;
    const float inv = 1.0f / sigma;
    for (std::uint32_t j = 0; j < K; ++j)
        out[j] = D[j] - rho <= 0.0f || sigma == 0.0f ? 1.0f : std::exp((rho - D[j]) * inv);
    return K;
}

/// Rows per block of the parallel weights, at the least: some 30 µs.
inline constexpr std::size_t kFuzzyBlock = 32;

/// Rows [begin, end) of distances (rows of K) into data, same layout. A row
/// with a NaN or infinite distance is refused, the first of the rows in
/// order; the rows before it are written. Not inlined: inlined into a
/// region's share it was compiled with every live value spilled around each
/// expf call, a third slower than the serial path's copy; out of line both
/// paths run one loop.
[[gnu::noinline]] inline void fuzzy_rows(const float* distances, float* data, std::uint32_t K, std::size_t begin, std::size_t end) {
    const float target = std::log2(static_cast<float>(K));
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t j = fuzzy_row(distances + i * K, data + i * K, K, target);
        if (j != K) throw rt::entry_not_finite("distances", i * K + j, distances[i * K + j], "cell", i, "neighbor", j);
    }
}

// ---------------------------------------------------------------- layout optimisation

/// The first two columns of a row-major layout. Shared: the parallel path,
/// whose threads move vertices that other threads read; each coordinate is
/// then read and written by relaxed atomic loads and stores, so the races the
/// algorithm accepts are well defined.
template <bool Shared>
struct Coordinates {
    float* data;
    std::size_t stride;

    static float load(float& x) {
        if constexpr (Shared)
            return std::atomic_ref<float>(x).load(std::memory_order_relaxed);
        else
            return x;
    }
    static void store(float& x, float v) {
        if constexpr (Shared)
            std::atomic_ref<float>(x).store(v, std::memory_order_relaxed);
        else
            x = v;
    }
    void get(std::uint32_t i, float& x, float& y) const {
        x = load(data[i * stride]);
        y = load(data[i * stride + 1]);
    }
    void prefetch(std::uint32_t i) const { __builtin_prefetch(data + i * stride); }
    void put(std::uint32_t i, float x, float y) const {
        store(data[i * stride], x);
        store(data[i * stride + 1], y);
    }
};

struct UmapParams {
    float a, b, gamma, initial_alpha;
    std::uint32_t num_iterations, negative_sample_rate, num_vertices;
};

/// A NaN weight is refused, the first: the draw compared with it would use
/// the edge in every epoch. (An infinite weight is a probability like any
/// other: +inf uses the edge in every epoch, −inf never.) One pass of integer
/// maxima, in which a NaN lies above +inf, then a second only to name it.
inline void check_weights(const float* weights, std::size_t n) {
    if (rt::magnitude_bits(weights, n) <= rt::kInfinityBits) return;
    for (std::size_t i = 0; i < n; ++i)
        if (weights[i] != weights[i]) throw rt::entry_not_finite("weights", i, weights[i]);
}

/// Any of these non-finite makes every used edge's step NaN; refused before
/// the layout is touched.
inline void check_params(const UmapParams& p) {
    const std::pair<const char*, float> values[] = {
        {"a", p.a}, {"b", p.b}, {"gamma", p.gamma}, {"initial_alpha", p.initial_alpha}};
    for (const auto& [name, v] : values)
        if (!std::isfinite(v)) throw rt::not_finite(name, v);
}

/// The factors that stay fixed within an epoch.
struct EpochFactors {
    float attract;     // −2·a·b·alpha
    float repel;       // 2·gamma·b·alpha
    float a, b, b_minus_1;
    double attract_wide, repel_wide;  // the same in double, for steps_from_logs
    std::uint32_t attract_holds, repel_holds;  // 1: the float factor is the double's, rounded
};

/// v limited to [−4, 4], NaN kept; the form vectorises in the lockstep loops.
inline float clip4(float v) {
    const float t = 4.0f < v ? 4.0f : v;
    return t < -4.0f ? -4.0f : t;
}

inline constexpr float kSmallest = std::numeric_limits<float>::min();  // the smallest normal float

/// Whether the float form of a step holds: its coefficient c and denominator
/// finite, the squared distance d2 and the power P normal (a subnormal one
/// has lost its precision, and the step with it), and the epoch's factor
/// faithful (EpochFactors). Elsewhere the step comes from steps_from_logs. A
/// branch, for one step at a time.
inline bool float_form_holds(float c, float den, float d2, float P, std::uint32_t factor_holds) {
    return std::fabs(c) <= kFloatMax && std::fabs(den) <= kFloatMax && d2 >= kSmallest && P >= kSmallest &&
           factor_holds != 0;
}

/// The same but the factor, as 1 or 0 without a branch, for the slots side by
/// side (as the branch above was much slower one step at a time).
inline std::uint32_t float_form_holds_lanes(float c, float den, float d2, float P) {
    return static_cast<std::uint32_t>((std::fabs(c) <= kFloatMax) & (std::fabs(den) <= kFloatMax) &
                                      (d2 >= kSmallest) & (P >= kSmallest));
}

/// The two steps of a coordinate pair, each clipped to ±4.
struct Steps {
    float x, y;
};

/// The steps c·dx and c·dy of an attraction (sample false) or a negative
/// sample, for c = F·d2^g / ((a·d2^b + 1)·h), with F = the epoch's factor,
/// g = b − 1 and h = 1 for an attraction, g = 0 and h = d2 + 0.001 for a
/// sample. Taken where the float form does not hold: a power, a product or
/// the epoch's factor overflowed, and the float form would give NaN, or 0
/// where c is not small (with b = 17, d2^16 and a·d2^17 overflow within the
/// [0, 10] box); or underflowed, and lost the step's precision. Here c is
/// formed from logarithms in double, whose range holds every power and product
/// of finite floats. (dx, dy) ≠ (0, 0).
[[gnu::cold, gnu::noinline]] inline Steps steps_from_logs(double F, float a, float b, bool sample, float dx, float dy) {
    if (F == 0.0) return {0.0f, 0.0f};
    const double d2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
    const double l = std::log(d2);
    // ln|a·d2^b + 1| and its sign; a pole (a·d2^b = −1) gives −inf, so c
    // unbounded, clipped below.
    double lden = 0.0;
    bool den_negative = false;
    if (a != 0.0f) {
        const double t = std::log(std::fabs(static_cast<double>(a))) + static_cast<double>(b) * l;  // ln|a·d2^b|
        if (t > 40.0) {  // the 1 is below double's precision
            lden = t;
            den_negative = a < 0.0f;
        } else {
            const double den = std::copysign(std::exp(t), static_cast<double>(a)) + 1.0;
            lden = std::log(std::fabs(den));
            den_negative = den < 0.0;
        }
    }
    if (sample) lden += std::log(d2 + 0.001);
    const double g = sample ? 0.0 : static_cast<double>(b) - 1.0;
    const double lc = std::log(std::fabs(F)) + g * l - lden;  // ln|c|
    const bool c_negative = (F < 0.0) != den_negative;
    const auto step = [&](float d) {
        if (d == 0.0f) return 0.0f;
        const double m = lc + std::log(std::fabs(static_cast<double>(d)));
        const float v = m >= std::log(4.0) ? 4.0f : static_cast<float>(std::exp(m));
        return (c_negative != (d < 0.0f)) ? -v : v;
    };
    return {step(dx), step(dy)};
}

/// The attraction of a used edge: u, at (xu, yu), and v pull together; v's
/// new position is stored, u's stays with the caller.
template <bool Shared>
inline void attract(const Coordinates<Shared>& E, std::uint32_t v, float& xu, float& yu, const EpochFactors& f) {
    float xv, yv;
    E.get(v, xv, yv);
    const float dx = xu - xv, dy = yu - yv;
    const float d2 = dx * dx + dy * dy;
    if (d2 != 0.0f) {
        const float p = std::pow(d2, f.b_minus_1);
        const float den = f.a * d2 * p + 1.0f;
        const float c = f.attract * p / den;
        const Steps m = float_form_holds(c, den, d2, p, f.attract_holds)
                            ? Steps{clip4(c * dx), clip4(c * dy)}
                            : steps_from_logs(f.attract_wide, f.a, f.b, false, dx, dy);
        xu += m.x;
        xv -= m.x;
        yu += m.y;
        yv -= m.y;
    }
    E.put(v, xv, yv);
}

/// One negative sample k ≠ u: u, at (xu, yu), is pushed away from k.
template <bool Shared>
inline void repel(const Coordinates<Shared>& E, std::uint32_t k, float& xu, float& yu, const EpochFactors& f) {
    float xk, yk;
    E.get(k, xk, yk);
    const float ex = xu - xk, ey = yu - yk;
    const float e2 = ex * ex + ey * ey;
    if (e2 != 0.0f) {
        const float P = std::pow(e2, f.b);
        const float den = (f.a * P + 1.0f) * (e2 + 0.001f);
        const float c = f.repel / den;
        const Steps m = float_form_holds(c, den, e2, P, f.repel_holds)
                            ? Steps{clip4(c * ex), clip4(c * ey)}
                            : steps_from_logs(f.repel_wide, f.a, f.b, true, ex, ey);
        xu += m.x;
        yu += m.y;
    }
}

/// One offer of edge (u, v): used with probability `weight`; a used edge
/// pulls u and v together and pushes u away from negative samples. The
/// samples count as ticks: one edge may take minutes. Returns false when
/// they stopped the work, u stored where the samples so far moved it.
template <bool Shared, class Ticks>
inline bool edge_step(const Coordinates<Shared>& E, std::uint32_t u, std::uint32_t v, float weight,
                      unsigned long long* rng, const EpochFactors& f, std::uint32_t negatives,
                      std::uint32_t num_vertices, const Random& random, Ticks& ticks) {
    if (random.uniform(rng) > weight) return true;
    float xu, yu;
    E.get(u, xu, yu);
    attract(E, v, xu, yu, f);
    // The samples do not depend on the moves, so a few are drawn ahead (the
    // stream is consumed in the same order) and their rows fetched early.
    constexpr std::uint32_t kAhead = 8;
    std::uint32_t ks[kAhead];
    bool go = true;
    for (std::uint32_t n0 = 0; n0 < negatives && go; n0 += kAhead) {
        const std::uint32_t m = negatives - n0 < kAhead ? negatives - n0 : kAhead;
        for (std::uint32_t q = 0; q < m; ++q) {
            ks[q] = random.randint(num_vertices, rng);
            E.prefetch(ks[q]);
        }
        for (std::uint32_t q = 0; q < m; ++q)
            if (ks[q] != u) repel(E, ks[q], xu, yu, f);
        go = ticks.tick(m);
    }
    E.put(u, xu, yu);
    return go;
}

// ---------------------------------------------------------------- edges in lockstep
//
// An edge step is one long chain of dependent operations: every negative
// sample starts from u's position after the previous one, and each link waits
// for a power evaluation, so one edge at a time leaves most of the core idle.
// But the draws (which edges are used, which vertices are sampled) never depend
// on the positions. So the draws of a stretch of edges are made first, in the
// order of the streams, and cut into runs: consecutive used edges of one head
// (skipped edges of other heads in between draw from their streams and touch
// nothing). Two runs that write no vertex the other touches give the same bits
// in either order. So every run of a stretch that shares no such vertex with
// an earlier run of the stretch is ready, and the ready runs move side by
// side: kSlots of them take one link each per round, a power evaluation per
// slot, the rest of the arithmetic for all slots at once. The other runs keep
// their draws and wait for the next stretch, where nothing earlier is left
// unmoved but runs that waited with them.

/// Scratch of the lockstep edge loop, made before the epochs.
struct EdgeScratch {
    static constexpr unsigned kRuns = 128;            // runs of a stretch
    static constexpr std::uint32_t kEntries = 2048;   // per used edge its tail, then its samples
    static constexpr unsigned kTableBits = 13;        // over three times the vertices a stretch can write
    static constexpr std::uint32_t kNone = 0xFF;      // no run reads the vertex
    struct Run {
        std::uint32_t u, begin, end;  // entries [begin, end)
    };
    std::uint32_t entries[kEntries];
    Run runs[kRuns];
    // The vertices that runs of this stretch write, open addressing: the
    // vertex in the low half; above it the stretch's stamp (16 bits), the first
    // run that writes it and the first run that reads it (8 bits each).
    std::uint64_t table[std::size_t{1} << kTableBits];
    std::uint32_t stamp = 0;

    static std::uint32_t slot(std::uint32_t x) { return (x * 0x9E3779B1u) >> (32 - kTableBits); }
    static std::uint32_t next(std::uint32_t h) { return (h + 1) & ((std::uint32_t{1} << kTableBits) - 1); }
    bool current(std::uint64_t e) const { return static_cast<std::uint32_t>(e >> 48) == stamp; }

    /// Run r writes x (runs are entered in order).
    void write(std::uint32_t x, std::uint32_t r) {
        std::uint32_t h = slot(x);
        for (; current(table[h]); h = next(h))
            if (static_cast<std::uint32_t>(table[h]) == x) return;  // an earlier or the same run writes it
        table[h] = (std::uint64_t{stamp} << 48) | (std::uint64_t{r} << 40) | (std::uint64_t{kNone} << 32) | x;
    }
    /// The entry of x, or nullptr when no run of the stretch writes it.
    std::uint64_t* find(std::uint32_t x) {
        for (std::uint32_t h = slot(x); current(table[h]); h = next(h))
            if (static_cast<std::uint32_t>(table[h]) == x) return &table[h];
        return nullptr;
    }
};

/// Runs advancing together. Enough to keep a power evaluation of each in
/// flight while the others wait for theirs.
inline constexpr unsigned kSlots = 8;

/// The slots of one round side by side: u of each, the vertex it meets (its
/// tail or a sample), and whether it moves.
struct Slots {
    alignas(64) float xu[kSlots], yu[kSlots], xt[kSlots], yt[kSlots], dx[kSlots], dy[kSlots], d2[kSlots], P[kSlots];
    alignas(64) std::uint32_t u[kSlots], t[kSlots], go[kSlots], busy[kSlots];

    /// Slot l meets t[l], found at (x, y).
    void meet(unsigned l, float x, float y, bool pull) {
        // In scalar registers, not a vector loop over xt: a vector load
        // of values just stored one by one would wait for the stores.
        xt[l] = x, yt[l] = y;
        const float ex = xu[l] - x, ey = yu[l] - y;
        const float e2 = ex * ex + ey * ey;
        dx[l] = ex, dy[l] = ey, d2[l] = e2;
        // A sample equal to u does nothing; nor do coinciding positions.
        go[l] = busy[l] != 0 && (pull || t[l] != u[l]) && e2 != 0.0f;
    }

    /// The round's steps, every slot at once: the attraction moves u and its
    /// tail, a negative sample moves u.
    void step(bool pull, const EpochFactors& f) {
        const float exponent = pull ? f.b_minus_1 : f.b;
        for (unsigned l = 0; l < kSlots; ++l) P[l] = go[l] != 0 ? std::pow(d2[l], exponent) : 1.0f;
        // An epoch factor that is not the double's: every slot from logarithms.
        if ((pull ? f.attract_holds : f.repel_holds) == 0) [[unlikely]]
            return wide_steps(pull, f);
        // A slot whose float form does not hold does not move here, but in
        // wide_steps, so that the others keep their one vector loop.
        std::uint32_t wide = 0;
        if (pull) {
            for (unsigned l = 0; l < kSlots; ++l) {
                const float den = f.a * d2[l] * P[l] + 1.0f;
                const float c = f.attract * P[l] / den;
                const float mx = clip4(c * dx[l]), my = clip4(c * dy[l]);
                const std::uint32_t fine = float_form_holds_lanes(c, den, d2[l], P[l]);
                wide |= go[l] & (fine ^ 1u);
                const bool move = (go[l] & fine) != 0;
                xu[l] = move ? xu[l] + mx : xu[l];
                yu[l] = move ? yu[l] + my : yu[l];
                xt[l] = move ? xt[l] - mx : xt[l];
                yt[l] = move ? yt[l] - my : yt[l];
            }
        } else {
            for (unsigned l = 0; l < kSlots; ++l) {
                const float den = (f.a * P[l] + 1.0f) * (d2[l] + 0.001f);
                const float c = f.repel / den;
                const float mx = clip4(c * dx[l]), my = clip4(c * dy[l]);
                const std::uint32_t fine = float_form_holds_lanes(c, den, d2[l], P[l]);
                wide |= go[l] & (fine ^ 1u);
                const bool move = (go[l] & fine) != 0;
                xu[l] = move ? xu[l] + mx : xu[l];
                yu[l] = move ? yu[l] + my : yu[l];
            }
        }
        if (wide != 0) [[unlikely]]
            wide_steps(pull, f);
    }

    /// The moves of the slots whose float form does not hold in step(), from
    /// logarithms; their c and denominator are formed again alike.
    [[gnu::cold, gnu::noinline]] void wide_steps(bool pull, const EpochFactors& f) {
        for (unsigned l = 0; l < kSlots; ++l) {
            if (go[l] == 0) continue;
            const float den = pull ? f.a * d2[l] * P[l] + 1.0f : (f.a * P[l] + 1.0f) * (d2[l] + 0.001f);
            const float c = pull ? f.attract * P[l] / den : f.repel / den;
            if (float_form_holds(c, den, d2[l], P[l], pull ? f.attract_holds : f.repel_holds)) continue;
            const Steps s = steps_from_logs(pull ? f.attract_wide : f.repel_wide, f.a, f.b, !pull, dx[l], dy[l]);
            xu[l] += s.x;
            yu[l] += s.y;
            if (pull) {
                xt[l] -= s.x;
                yt[l] -= s.y;
            }
        }
    }
};

/// The lockstep loop takes negative_sample_rate below this (one used edge's
/// draws must fit a stretch several times over); above, edges go one by one.
inline constexpr std::uint32_t kMaxLockstepNegatives = 128;
inline bool lockstep(std::uint32_t negatives) { return negatives < kMaxLockstepNegatives; }

/// Sorts the runs [0, runs) of a stretch into those that may move now and
/// those that wait: a run waits when an earlier run writes a vertex it
/// touches, or touches a vertex it writes. A run writes u and its tails and
/// reads its samples. Returns the number of ready runs.
inline unsigned sort_runs(EdgeScratch& s, unsigned runs, std::uint32_t width, std::uint8_t* ready,
                          std::uint8_t* waiting) {
    if (++s.stamp == std::uint32_t{1} << 16) {
        std::fill(std::begin(s.table), std::end(s.table), std::uint64_t{0});
        s.stamp = 1;
    }
    for (std::uint32_t r = 0; r < runs; ++r) {
        const EdgeScratch::Run& run = s.runs[r];
        s.write(run.u, r);
        for (std::uint32_t j = run.begin; j < run.end; j += width) s.write(s.entries[j], r);
    }
    unsigned n_ready = 0, n_waiting = 0;
    for (std::uint32_t r = 0; r < runs; ++r) {
        const EdgeScratch::Run& run = s.runs[r];
        bool clash = false;
        for (std::uint32_t j = run.begin; j < run.end; j += width) {
            for (std::uint32_t q = 1; q < width; ++q) {
                std::uint64_t* e = s.find(s.entries[j + q]);
                if (e == nullptr) continue;
                clash |= ((*e >> 40) & 0xFF) < r;
                if (((*e >> 32) & 0xFF) > r) *e = (*e & ~(std::uint64_t{0xFF} << 32)) | (std::uint64_t{r} << 32);
            }
        }
        const auto written_before = [&](std::uint32_t x) {
            const std::uint64_t e = *s.find(x);
            return ((e >> 40) & 0xFF) < r || ((e >> 32) & 0xFF) < r;
        };
        clash |= written_before(run.u);
        for (std::uint32_t j = run.begin; j < run.end; j += width) clash |= written_before(s.entries[j]);
        (clash ? waiting[n_waiting++] : ready[n_ready++]) = static_cast<std::uint8_t>(r);
    }
    return n_ready;
}

/// Moves the runs ready[0, n) of s, up to kSlots at a time, one used edge of
/// each per pass: the attraction in the first round, then a negative sample
/// per round. A slot whose run is done takes the next ready run.
template <bool Shared>
void move_runs(const Coordinates<Shared>& E, const EdgeScratch& s, const std::uint8_t* ready, unsigned n,
               std::uint32_t width, const EpochFactors& f) {
    constexpr unsigned S = kSlots;
    Slots k;
    alignas(64) std::uint32_t at[S], end[S];
    for (unsigned l = 0; l < S; ++l) k.u[l] = at[l] = end[l] = 0;
    unsigned taken = 0;
    for (;;) {
        // A used edge per busy slot: take the next run where one is done.
        unsigned n_busy = 0;
        for (unsigned l = 0; l < S; ++l) {
            if (at[l] == end[l] && taken < n) {
                const EdgeScratch::Run& r = s.runs[ready[taken++]];
                k.u[l] = r.u, at[l] = r.begin, end[l] = r.end;
            }
            k.busy[l] = at[l] != end[l];
            n_busy += k.busy[l];
            if (k.busy[l] != 0) E.get(k.u[l], k.xu[l], k.yu[l]);
        }
        if (n_busy == 0) return;
        for (std::uint32_t link = 0; link < width; ++link) {
            const bool pull = link == 0;
            for (unsigned l = 0; l < S; ++l) {
                k.t[l] = k.busy[l] != 0 ? s.entries[at[l] + link] : k.u[l];
                float x, y;
                E.get(k.t[l], x, y);
                if (k.busy[l] != 0 && link + 1 < width) E.prefetch(s.entries[at[l] + link + 1]);  // the next round's row
                k.meet(l, x, y, pull);
            }
            k.step(pull, f);
            if (pull)
                for (unsigned l = 0; l < S; ++l)
                    if (k.busy[l] != 0) E.put(k.t[l], k.xt[l], k.yt[l]);
        }
        for (unsigned l = 0; l < S; ++l) {
            if (k.busy[l] == 0) continue;
            E.put(k.u[l], k.xu[l], k.yu[l]);
            at[l] += width;
        }
    }
}

/// One edge after another: the tail rows of the edges this far ahead are
/// fetched early, as they never depend on the positions.
inline constexpr std::size_t kLookAhead = 16;

/// Edges [begin, end) of one epoch, one after another; stream(u) is the
/// stream edge i of head u draws from. Each offer is a tick, and each sample;
/// the loop ends where the ticks stop it.
template <bool Shared, class I, class Stream, class Ticks>
void edges_one_by_one(const Coordinates<Shared>& E, const I* head, const I* tail, const float* weights,
                      std::size_t begin, std::size_t end, const EpochFactors& f, std::uint32_t negatives,
                      std::uint32_t num_vertices, const Random& random, Stream&& stream, Ticks& ticks) {
    for (std::size_t i = begin; i < end; ++i) {
        if (i + kLookAhead < end) E.prefetch(static_cast<std::uint32_t>(tail[i + kLookAhead]));
        const auto u = static_cast<std::uint32_t>(head[i]);
        if (!edge_step(E, u, static_cast<std::uint32_t>(tail[i]), weights[i], stream(u), f, negatives, num_vertices,
                       random, ticks) ||
            !ticks.tick(1))
            return;
    }
}

/// Edges [begin, end) of one epoch, in order; stream(u) is the stream edge
/// i of head u draws from. Needs lockstep(negatives). Each offer ticks, a used
/// edge for its samples too; where the ticks stop the loop, the edges drawn
/// and not yet moved stay unmoved.
template <bool Shared, class I, class Stream, class Ticks>
void edges_lockstep(const Coordinates<Shared>& E, const I* head, const I* tail, const float* weights,
                    std::size_t begin, std::size_t end, const EpochFactors& f, std::uint32_t negatives,
                    std::uint32_t num_vertices, const Random& random, EdgeScratch& s, Stream&& stream,
                    Ticks& ticks) {
    const std::uint32_t width = negatives + 1;
    unsigned runs = 0;     // pending runs, in edge order
    std::uint32_t used = 0;  // entries they hold
    std::size_t i = begin;
    for (;;) {
        // Draw ahead until the stretch is full.
        for (; i < end; ++i) {
            const auto u = static_cast<std::uint32_t>(head[i]);
            const bool append = runs != 0 && s.runs[runs - 1].u == u;
            if ((!append && runs == EdgeScratch::kRuns) || used + width > EdgeScratch::kEntries) break;
            unsigned long long* rng = stream(u);
            const bool skip = random.uniform(rng) > weights[i];
            if (!ticks.tick(skip ? 1 : width)) return;
            if (skip) continue;
            if (!append) s.runs[runs++] = {u, used, used};
            std::uint32_t* e = s.entries + used;
            e[0] = static_cast<std::uint32_t>(tail[i]);
            for (std::uint32_t q = 1; q < width; ++q) e[q] = random.randint(num_vertices, rng);
            used += width;
            s.runs[runs - 1].end = used;
        }
        if (runs == 0) return;
        std::uint8_t ready[EdgeScratch::kRuns], waiting[EdgeScratch::kRuns];
        const unsigned n_ready = sort_runs(s, runs, width, ready, waiting);
        const unsigned n_waiting = runs - n_ready;
        move_runs(E, s, ready, n_ready, width, f);
        // The waiting runs to the front, in order.
        used = 0;
        for (unsigned w = 0; w < n_waiting; ++w) {
            const EdgeScratch::Run r = s.runs[waiting[w]];
            std::copy(s.entries + r.begin, s.entries + r.end, s.entries + used);
            s.runs[w] = {r.u, used, used + (r.end - r.begin)};
            used += r.end - r.begin;
        }
        runs = n_waiting;
    }
}

// ---------------------------------------------------------------- edges in waves
//
// On a small graph the runs of a stretch touch so much of the layout that
// nearly every run clashes with an earlier one: each stretch moves a few runs
// and sorts the rest again. There each used edge is its own unit instead, put
// as it is drawn in the earliest wave after every earlier edge it clashes
// with (one that writes a vertex it touches, or touches a vertex it writes; an
// edge writes u and v and reads its samples) and with a free slot. Each vertex
// keeps the last wave that writes it and the last that reads it, so finding
// that wave is a maximum over the edge's vertices, with no branch on what it
// finds. Waves move in order, up to kSlots edges side by side; the edges of a
// wave never clash, and none moves before an earlier edge it clashes with, so
// the bits are those of one edge after another.

/// Scratch of the wave loop, made before the epochs.
struct WaveScratch {
    struct Last {
        std::uint32_t write, read;  // the last wave that writes the vertex, that reads it; 0: none
    };
    static constexpr unsigned kWaves = 64;            // a ring of waves, more than the edges pending
    static constexpr unsigned kMaxPending = 32;       // used edges drawn and not yet moved
    static constexpr std::uint32_t kEntries = 2048;   // at most, over the records of those edges
    static constexpr std::uint32_t kRestart = 0xF0000000u;  // wave numbers start again below 2^32
    std::vector<Last> last;  // per vertex
    std::uint32_t width;     // per edge: u, v and the samples
    std::uint32_t pending_max;
    // The records of the pending edges; one more, all 0, for idle slots.
    std::vector<std::uint32_t> records;
    std::uint32_t next_wave = 1;  // counted on from one epoch to the next

    WaveScratch(std::uint32_t num_vertices, std::uint32_t negatives)
        : last(num_vertices),
          width(negatives + 2),
          pending_max(std::min<std::uint32_t>(kMaxPending, kEntries / (negatives + 2))),
          records(std::size_t{pending_max + 1} * width) {}
};

/// Waves take the edges where the vertices are few enough that their last
/// waves stay in cache; stretches beyond. At 100,000 vertices both ran alike.
inline constexpr std::uint32_t kMaxWaveVertices = std::uint32_t{1} << 16;
inline bool in_waves(std::uint32_t num_vertices) { return num_vertices <= kMaxWaveVertices; }

/// Moves the edges records[0, n) side by side, one per slot, the attraction
/// in the first round, then a negative sample per round. records[n, kSlots)
/// point at the idle record.
template <bool Shared>
void move_wave(const Coordinates<Shared>& E, const std::uint32_t* const* records, unsigned n, std::uint32_t width,
               const EpochFactors& f) {
    constexpr unsigned S = kSlots;
    Slots k;
    // Every row the wave reads, asked for at once: a round cannot start
    // before the previous one ends, so a miss in each would add up. Each round
    // asks again for the next round's rows, in case another thread has moved
    // one of them since.
    for (unsigned l = 0; l < n; ++l)
        for (std::uint32_t link = 0; link < width; ++link) E.prefetch(records[l][link]);
    for (unsigned l = 0; l < S; ++l) {
        k.busy[l] = l < n;
        k.u[l] = records[l][0];
        E.get(k.u[l], k.xu[l], k.yu[l]);
    }
    for (std::uint32_t link = 1; link < width; ++link) {
        const bool pull = link == 1;
        for (unsigned l = 0; l < S; ++l) {
            k.t[l] = records[l][link];
            float x, y;
            E.get(k.t[l], x, y);
            if (link + 1 < width) E.prefetch(records[l][link + 1]);
            k.meet(l, x, y, pull);
        }
        k.step(pull, f);
        if (pull)
            for (unsigned l = 0; l < n; ++l) E.put(k.t[l], k.xt[l], k.yt[l]);
    }
    for (unsigned l = 0; l < n; ++l) E.put(k.u[l], k.xu[l], k.yu[l]);
}

/// Edges [begin, end) of one epoch, in order; stream(u) is the stream edge
/// i of head u draws from. Needs lockstep(negatives) and in_waves(num_vertices).
/// Each offer ticks, a used edge for its samples too; where the ticks stop the
/// loop, the edges drawn and not yet moved stay unmoved.
template <bool Shared, class I, class Stream, class Ticks>
void edges_in_waves(const Coordinates<Shared>& E, const I* head, const I* tail, const float* weights,
                    std::size_t begin, std::size_t end, const EpochFactors& f, std::uint32_t num_vertices,
                    const Random& random, WaveScratch& s, Stream&& stream, Ticks& ticks) {
    constexpr unsigned R = WaveScratch::kWaves;
    // Locals, not members: a store through `last` or `records` could alias a
    // member of the same type and make the compiler read it again.
    const std::uint32_t width = s.width, pending_max = s.pending_max;
    WaveScratch::Last* const last = s.last.data();
    std::uint32_t* const records = s.records.data();
    std::uint32_t wave = s.next_wave;  // the next to move
    std::uint8_t slots[R][kSlots], fill[R] = {};  // the records in each wave of the ring
    std::uint8_t free_records[WaveScratch::kMaxPending];
    unsigned n_free = pending_max;
    for (unsigned q = 0; q < pending_max; ++q) free_records[q] = static_cast<std::uint8_t>(q);
    std::size_t i = begin;
    for (;;) {
        const unsigned now = wave % R;
        // Draw while a record is free, and the wave to move next has room.
        if (n_free != 0 && fill[now] < kSlots && i < end && wave < WaveScratch::kRestart) {
            const std::size_t k = i++;
            const auto u = static_cast<std::uint32_t>(head[k]);
            unsigned long long* rng = stream(u);
            const bool skip = random.uniform(rng) > weights[k];
            if (!ticks.tick(skip ? 1 : width)) return;
            if (skip) continue;
            const std::uint8_t r = free_records[--n_free];
            std::uint32_t* x = records + std::size_t{r} * width;
            x[0] = u;
            x[1] = static_cast<std::uint32_t>(tail[k]);
            for (std::uint32_t j = 2; j < width; ++j) x[j] = random.randint(num_vertices, rng);
            // All its vertices are looked at before any is marked, so that a
            // vertex it both writes and reads does not hold it back.
            std::uint32_t w = wave;
            for (std::uint32_t j = 0; j < 2; ++j) w = std::max({w, last[x[j]].write + 1, last[x[j]].read + 1});
            for (std::uint32_t j = 2; j < width; ++j) w = std::max(w, last[x[j]].write + 1);
            while (fill[w % R] == kSlots) ++w;
            for (std::uint32_t j = 2; j < width; ++j) last[x[j]].read = std::max(last[x[j]].read, w);
            for (std::uint32_t j = 0; j < 2; ++j) last[x[j]].write = w;
            slots[w % R][fill[w % R]++] = r;
            continue;
        }
        if (n_free == pending_max) {  // nothing pending
            if (i == end) break;
            // Only where the wave numbers are about to wrap: all marks are old.
            std::fill(s.last.begin(), s.last.end(), WaveScratch::Last{0, 0});
            wave = 1;
            continue;
        }
        const unsigned n = fill[now];
        const std::uint32_t* lanes[kSlots];
        for (unsigned l = 0; l < kSlots; ++l)
            lanes[l] = records + std::size_t{l < n ? slots[now][l] : pending_max} * width;
        if (n != 0) move_wave(E, lanes, n, width, f);
        for (unsigned l = 0; l < n; ++l) free_records[n_free++] = slots[now][l];
        fill[now] = 0;
        ++wave;
    }
    s.next_wave = wave;
}

/// Streams, then the rescale to [0, 10] with a little jitter, before the first
/// epoch. `states` gets one stream per vertex.
inline void umap_prepare(float* embedding, std::size_t stride, std::uint32_t V, std::uint32_t seed,
                         unsigned long long* states, const Random& random) {
    // The largest |x|, |y| as magnitude bits: the float maximum for finite
    // values, and above every finite one for an infinity or NaN, which would
    // make every coordinate NaN; the first is refused before anything moves.
    std::uint32_t top = 0;
    for (std::uint32_t i = 0; i < V; ++i)
        for (std::size_t k = 0; k < 2; ++k)
            top = std::max(top, std::bit_cast<std::uint32_t>(embedding[i * stride + k]) & 0x7fffffffu);
    if (top >= rt::kInfinityBits)
        for (std::uint32_t i = 0; i < V; ++i)
            for (std::size_t k = 0; k < 2; ++k)
                if (!std::isfinite(embedding[i * stride + k]))
                    throw rt::entry_not_finite("embedding", i * stride + k, embedding[i * stride + k], "vertex", i,
                                               "coordinate", k);
    const float m = std::bit_cast<float>(top);
    for (std::uint32_t j = 0; j < V; ++j) states[j] = random.srand(static_cast<std::uint32_t>(seed + j));
    // An all-zero layout has no scale: 10/0 would make every coordinate NaN.
    const bool scale = m != 0.0f;
    // Below about 3e-38, 10/m overflows: the layout is first scaled up by a
    // power of two, which is exact, so it comes out as that larger layout would.
    const float pre = scale && !std::isfinite(10.0f / m) ? 0x1p100f : 1.0f;
    const float s = 10.0f / (m * pre);
    for (std::uint32_t i = 0; i < V; ++i) {
        float& x = embedding[i * stride];
        float& y = embedding[i * stride + 1];
        const float n1 = random.normal(&states[i]);
        const float n2 = random.normal(&states[i]);
        x = (scale ? x * pre * s : x) + 0.0001f * n1;
        y = (scale ? y * pre * s : y) + 0.0001f * n2;
    }
    for (std::size_t k = 0; k < 2; ++k) {
        float lo = embedding[k], hi = embedding[k];
        for (std::uint32_t i = 0; i < V; ++i) {
            const float v = embedding[i * stride + k];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        const float factor = hi > lo ? 10.0f / (hi - lo) : 0.0f;
        for (std::uint32_t i = 0; i < V; ++i) embedding[i * stride + k] = (embedding[i * stride + k] - lo) * factor;
    }
}

inline EpochFactors epoch_factors(const UmapParams& p, std::uint32_t epoch, float inv_iterations) {
    const float alpha = (1.0f - static_cast<float>(epoch) * inv_iterations) * p.initial_alpha;
    const double a = p.a, b = p.b, gamma = p.gamma, wide_alpha = alpha;
    const float attract = -2.0f * p.a * p.b * alpha, repel = 2.0f * p.gamma * p.b * alpha;
    const double attract_wide = -2.0 * a * b * wide_alpha, repel_wide = 2.0 * gamma * b * wide_alpha;
    // A factor that overflowed, or underflowed into the subnormals or to 0,
    // is not the double's rounded (normal ones are within 3 roundings).
    const auto holds = [](float f, double wide) {
        return static_cast<std::uint32_t>(std::fabs(static_cast<double>(f) - wide) <= 0x1p-20 * std::fabs(wide));
    };
    return {attract,      repel,      p.a, p.b, p.b - 1.0f, attract_wide, repel_wide, holds(attract, attract_wide),
            holds(repel, repel_wide)};
}

/// The epochs. Serial: each edge draws from its head vertex's stream.
/// Otherwise the edges are cut into `shares` static blocks, block t drawing
/// from stream t, each epoch a round of one region
/// (signals.rounds(epochs, T, body(epoch, share, thread, ticks))). Signals are checked
/// after every epoch and within it, by the ticks of the edge loops (the serial
/// path's signals.ticks(), and each region thread's), since a single epoch
/// with many negative samples can run for minutes.
template <class I, class Signals>
void umap_epochs(float* embedding, std::size_t stride, const I* head, const I* tail, const float* weights,
                 std::size_t num_edges, const UmapParams& p, bool serial, std::uint64_t shares, unsigned long long* states,
                 const Random& random, Signals& signals) {
    const float inv_iterations = 1.0f / static_cast<float>(p.num_iterations);
    const std::uint32_t negatives = p.negative_sample_rate, V = p.num_vertices;
    // Scratch per thread, not per share: it holds nothing from one epoch to
    // the next, and a team is capped at the processors while the shares are not.
    const std::size_t threads = num_edges == 0 ? 0 : serial ? 1 : rt::team_size(shares);
    // With no negative samples an edge is one short chain: one edge after
    // another was the fastest at every size.
    const bool side_by_side = negatives != 0 && lockstep(negatives);
    const bool waves = side_by_side && in_waves(V);
    std::vector<WaveScratch> wave_scratch;
    std::vector<EdgeScratch> stretch_scratch;
    if (waves) {
        wave_scratch.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) wave_scratch.emplace_back(V, negatives);
    } else if (side_by_side) {
        stretch_scratch.resize(threads);
    }
    // Edges [begin, end) of an epoch, edge i drawing from stream(head[i]).
    const auto edges = [&](const auto& E, std::size_t begin, std::size_t end, std::size_t thread,
                           const EpochFactors& f, auto&& stream, auto& ticks) {
        if (waves) {
            edges_in_waves(E, head, tail, weights, begin, end, f, V, random, wave_scratch[thread], stream, ticks);
        } else if (side_by_side) {
            edges_lockstep(E, head, tail, weights, begin, end, f, negatives, V, random, stretch_scratch[thread],
                           stream, ticks);
        } else {
            edges_one_by_one(E, head, tail, weights, begin, end, f, negatives, V, random, stream, ticks);
        }
    };
    if (num_edges != 0 && !serial) {
        // All epochs in one region, one round each: the threads meet between
        // epochs in a barrier where they sleep after a short spin, rather than
        // spin at the end of a region per epoch, which on a shared machine
        // held the CPUs that the team's late threads needed.
        const Coordinates<true> E{embedding, stride};
        signals.rounds(p.num_iterations, shares,
                       [&](std::uint64_t epoch, std::uint64_t share, std::uint64_t thread, auto& ticks) {
            const EpochFactors f = epoch_factors(p, static_cast<std::uint32_t>(epoch), inv_iterations);
            const rt::Range r = rt::static_block(num_edges, shares, share);
            // The share's stream is kept in a local while it runs: the
            // streams of all shares share cache lines.
            unsigned long long stream = states[share];
            edges(E, r.begin, r.end, static_cast<std::size_t>(thread), f,
                  [&](std::uint32_t) { return &stream; }, ticks);
            states[share] = stream;
        });
        return;
    }
    auto serial_ticks = signals.ticks();
    for (std::uint32_t epoch = 0; epoch < p.num_iterations; ++epoch) {
        const EpochFactors f = epoch_factors(p, epoch, inv_iterations);
        if (num_edges != 0) {
            edges(Coordinates<false>{embedding, stride}, 0, num_edges, 0, f,
                  [&](std::uint32_t u) { return &states[u]; }, serial_ticks);
            if (serial_ticks.error()) std::rethrow_exception(serial_ticks.error());
        }
        signals.poll();
    }
}

}  // namespace sorvane::embed
