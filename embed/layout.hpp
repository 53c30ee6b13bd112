// The PaCMAP and LocalMAP optimisation: initialisation from the first two
// principal components, phase weights, the gradient of the three pair kinds
// (and LocalMAP's local neighbour force in phase 3), and Adam. Single
// precision throughout, every operation rounded alone in the order written.
// Layout, moments and gradients are num_cells × 2, row-major. Nothing here
// touches the interpreter.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "../runtime/finite.hpp"
#include "../runtime/kernel.hpp"
#include "pairs.hpp"
#include "../coreops/rsqrt.hpp"

namespace sorvane::embed {

struct LayoutState {
    std::size_t num_cells;
    const float* PCs;  // num_cells × pcs_stride, columns 0 and 1 read
    std::size_t pcs_stride;
    float* embedding;
    float* momentum;
    float* velocity;
    float* gradients;
};

struct Schedule {
    std::uint32_t p1, p2, p3;
    float learning_rate;
    float max_distance;  // LocalMAP only
};

// ---------------------------------------------------------------- what the arithmetic holds
//
// Refused before anything is written, where the float arithmetic would give NaN
// or a wrong result. The bounds, per coordinate:
// - PCs: mid-near distances sum D squared differences of up to twice the
//   largest entry, kept below 2^126 by |entry| ≤ pcs_bound(D).
// - distances: every finite value a neighbour search gives, a cell at the
//   same coordinates at a rounding residue of either sign included (the total
//   distance takes a negative 4th to 6th as 0). Not infinite: an infinite 4th
//   to 6th made every key naming the cell 0. A key that overflows (a distance
//   beyond about 1e29 over a total near its floor) never enters the heap, nor
//   does a NaN one: the slot keeps the cell itself, a pair without force. A
//   NaN distance only drops its candidate, or, among the 4th to 6th, makes
//   the cell's own total NaN, and the cell then no other cell's neighbour
//   pair: carried through.
// - A pair's gradient term c·(e_i − e_j) is at most 0.5341 (neighbour, weight
//   up to 3), 6.4943 (mid-near, weight up to 1000), 0.2297 (further) and
//   0.04970·|max_distance| (LocalMAP's local neighbour term), maxima over the
//   distance; a cell meets at most n·k pairs of a kind of k per cell. So a
//   gradient entry stays below G = n·(0.54·K + 6.5·M + 0.23·F + 0.05·|max_distance|·K),
//   kept at most 2^62 so that its square, Adam's second moment, is finite.
// - Adam moves a coordinate by at most 7.27·|learning_rate| per iteration
//   (|m| ≤ 7.27·√v for moments that start at 0), so by 8·|learning_rate|·T
//   over T iterations from 0.01·|PCs|: kept below 2^125 (differences of
//   coordinates finite; a squared distance that overflows only makes a term
//   0), or 2^61 for LocalMAP, whose 1/√(1 + squared distance) needs the
//   square finite. And m·a_t below 2^126: |learning_rate|·G ≤ 2^126.

inline constexpr double kGradientReach = 0x1p62;
inline constexpr double kMomentStep = 0x1p126;

/// A bound as the messages show it: rounded down to three significant digits.
/// A value is refused only where it is beyond it by more than the rounding of
/// "%g", so that the bound as printed is accepted and a value refused never
/// prints as the bound; the margins above leave room for both.
inline double shown_bound(double x) {
    if (!(x > 0.0)) return 0.0;
    const double scale = std::pow(10.0, std::floor(std::log10(x)) - 2.0);
    return std::floor(x / scale) * scale;
}
inline bool beyond(double x, double bound) { return std::fabs(x) > bound * (1.0 + 1e-5); }

/// The largest |PCs| entry of D columns whose mid-near distances stay finite:
/// 2^⌊(124 − ⌈log2 D⌉)/2⌋, as shown.
inline double pcs_bound(std::size_t D) {
    return shown_bound(std::ldexp(1.0, (124 - static_cast<int>(std::bit_width(D - 1))) / 2));
}

struct LayoutValues {
    std::size_t num_cells;
    const float* PCs;  // num_cells × D
    std::size_t D;
    const float* distances;  // num_cells × C
    std::size_t C;
    std::size_t K, M, F;
    std::uint32_t iterations;  // p1 + p2 + p3, 32-bit
    float learning_rate, max_distance;
    bool local;
};

/// Refuses the first input or parameter outside what the arithmetic holds
/// (above), in this order: learning_rate and max_distance not finite, PCs,
/// infinite distances, then max_distance and learning_rate beyond their bounds.
inline void check_layout_values(const LayoutValues& v) {
    if (!std::isfinite(v.learning_rate)) throw rt::not_finite("learning_rate", v.learning_rate);
    if (v.local && !std::isfinite(v.max_distance)) throw rt::not_finite("max_distance", v.max_distance);
    const std::size_t n = v.num_cells;
    if (n == 0) return;

    const std::size_t pcs = n * v.D;
    const double P = pcs_bound(v.D);
    const std::uint32_t pcs_top = rt::magnitude_bits(v.PCs, pcs);
    if (pcs_top >= rt::kInfinityBits || beyond(rt::magnitude(pcs_top), P))
        for (std::size_t i = 0; i < pcs; ++i) {
            const float x = v.PCs[i];
            if (!std::isfinite(x)) throw rt::entry_not_finite("PCs", i, x, "cell", i / v.D, "component", i % v.D);
            if (beyond(x, P)) throw rt::entry_outside("PCs", i, x, -P, P);
        }

    // Only an infinity is refused; a NaN passes (its key never enters a heap).
    const std::size_t entries = n * v.C;
    if (rt::magnitude_bits(v.distances, entries) >= rt::kInfinityBits)
        for (std::size_t i = 0; i < entries; ++i) {
            const float d = v.distances[i];
            if (std::isinf(d)) throw rt::entry_not_finite("distances", i, d, "cell", i / v.C, "neighbor", i % v.C);
        }

    const double cells = static_cast<double>(n);
    const double fixed = cells * (0.54 * v.K + 6.5 * v.M + 0.23 * v.F);
    const double per_distance = v.local ? cells * 0.05 * v.K : 0.0;
    if (per_distance > 0.0) {
        const double most = shown_bound((kGradientReach - fixed) / per_distance);
        if (beyond(v.max_distance, most)) throw rt::real_outside("max_distance", v.max_distance, -most, most);
    }
    if (v.iterations == 0) return;  // the layout is only initialised
    const double G = fixed + per_distance * std::fabs(v.max_distance);
    const double reach = v.local ? 0x1p61 : 0x1p125;
    const double most =
        shown_bound(std::min(kMomentStep / G, (reach - 0.01 * rt::magnitude(pcs_top)) / (8.0 * v.iterations)));
    if (beyond(v.learning_rate, most)) throw rt::real_outside("learning_rate", v.learning_rate, -most, most);
}

// ---------------------------------------------------------------- phase weights and Adam

struct PhaseWeights {
    float nn, mn;
};

/// Weights of iteration t; r = 1/p1, p12 = p1 + p2 (both 32-bit).
inline PhaseWeights phase_weights(std::uint32_t t, std::uint32_t p1, std::uint32_t p12, float r) {
    if (t < p1) {
        const float f = static_cast<float>(t) * r;
        return {2.0f, (1.0f - f) * 1000.0f + f * 3.0f};
    }
    if (t < p12) return {3.0f, 3.0f};
    return {1.0f, 0.0f};
}

inline constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f;
inline constexpr float kOneMinusBeta1 = 1.0f - kBeta1, kOneMinusBeta2 = 1.0f - kBeta2;
inline constexpr float kLogBeta1 = -0.105360545f, kLogBeta2 = -0.00100048748f;  // ln of the float32 betas
inline constexpr float kEpsilon = 1e-7f;

/// The bias-corrected step size of iteration t (the count runs on across phases).
inline float adam_step_size(std::uint32_t t, float learning_rate) {
    const float n = static_cast<float>(t + 1);
    const float B1 = std::exp(n * kLogBeta1), B2 = std::exp(n * kLogBeta2);
    return std::sqrt(1.0f - B2) / (1.0f - B1) * learning_rate;
}

/// Adam on the coordinates [2·begin, 2·end): the moves of s.embedding go to
/// `out`, which is s.embedding itself or the other buffer of a pair.
inline void adam(const LayoutState& s, float a_t, std::size_t begin, std::size_t end, float* out) {
    const float* e = s.embedding;
    float* __restrict m = s.momentum;
    float* __restrict v = s.velocity;
    const float* __restrict g = s.gradients;
    for (std::size_t k = 2 * begin; k < 2 * end; ++k) {
        const float gk = g[k];
        const float mk = (gk - m[k]) * kOneMinusBeta1 + m[k];
        const float vk = (gk * gk - v[k]) * kOneMinusBeta2 + v[k];
        m[k] = mk;
        v[k] = vk;
        out[k] = e[k] - mk * a_t / (std::sqrt(vk) + kEpsilon);
    }
}

/// embedding = 0.01·PCs[:, :2], moments zero, for cells [begin, end).
inline void initialise(const LayoutState& s, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        s.embedding[2 * i] = s.PCs[i * s.pcs_stride] * 0.01f;
        s.embedding[2 * i + 1] = s.PCs[i * s.pcs_stride + 1] * 0.01f;
        s.momentum[2 * i] = s.momentum[2 * i + 1] = 0.0f;
        s.velocity[2 * i] = s.velocity[2 * i + 1] = 0.0f;
    }
}

// ---------------------------------------------------------------- pair terms

/// How a pair kind turns (dx, dy) into the coefficient c of c·(e_i − e_j).
struct NeighborTerm {
    float w;
    float operator()(float dx, float dy) const {
        const float q = dx * dx + 11.0f + dy * dy;
        return 20.0f / (q * q) * w;
    }
};
struct MidNearTerm {
    float w;
    float operator()(float dx, float dy) const {
        const float q = dx * dx + 10001.0f + dy * dy;
        return 20000.0f / (q * q) * w;
    }
};
struct FurtherTerm {
    float operator()(float dx, float dy) const {
        const float q = dx * dx + 2.0f + dy * dy;
        return 2.0f / (q * q);
    }
};

/// Pairs of one iteration (n·(K + M + F)) worth a thread of its own: about
/// TBD µs of the parallel gradient, against a region per iteration.
inline constexpr std::uint64_t kGradientGrain = 8192;
/// Cells per block of the parallel gradient, at the least.
inline constexpr std::size_t kGradientBlock = 128;

/// Partners are handled in chunks: the terms of a chunk are formed first (a
/// loop the compiler vectorises), then added in order.
inline constexpr std::size_t kChunk = 64;

/// δ = c·(e_i − e_j) for the partners j = idx[0 … n), n ≤ kChunk.
template <class Term>
inline void pair_terms(const float* __restrict E, float xi, float yi, const std::uint32_t* __restrict idx,
                       std::size_t n, Term term, float* __restrict tx, float* __restrict ty) {
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t j = idx[p];
        const float dx = xi - E[2 * j], dy = yi - E[2 * j + 1];
        const float c = term(dx, dy);
        tx[p] = c * dx;
        ty[p] = c * dy;
    }
}

/// LocalMAP's phase-3 neighbour term: the neighbour coefficient times
/// K·(1/√d), d = 1 + squared distance s, 1/√d from the processor's estimate
/// with one Newton step.
inline void local_terms(const float* __restrict E, float xi, float yi, const std::uint32_t* __restrict idx,
                        std::size_t n, float K, float* __restrict tx, float* __restrict ty) {
    float dx[kChunk], dy[kChunk], s[kChunk], d[kChunk], r0[kChunk];
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t j = idx[p];
        dx[p] = xi - E[2 * j];
        dy[p] = yi - E[2 * j + 1];
        s[p] = dx[p] * dx[p] + dy[p] * dy[p];
        d[p] = s[p] + 1.0f;
    }
    coreops::rsqrt_estimates(d, r0, n);
    for (std::size_t p = 0; p < n; ++p) {
        const float q = s[p] + 11.0f;
        const float r = coreops::rsqrt_newton(d[p], r0[p]);
        const float c = 20.0f / (q * q) * r * K;
        tx[p] = c * dx[p];
        ty[p] = c * dy[p];
    }
}

/// The terms of one pair kind for partners idx[0 … n), n ≤ kChunk: the plain
/// kinds, or LocalMAP's local neighbour term.
struct Terms {
    enum Kind { Neighbor, MidNear, Further, Local } kind;
    float w;  // w_NN, w_MN, or K = (0.5·max_distance)·w_NN for Local
    void operator()(const float* E, float xi, float yi, const std::uint32_t* idx, std::size_t n, float* tx,
                    float* ty) const {
        switch (kind) {
            case Neighbor: pair_terms(E, xi, yi, idx, n, NeighborTerm{w}, tx, ty); break;
            case MidNear: pair_terms(E, xi, yi, idx, n, MidNearTerm{w}, tx, ty); break;
            case Further: pair_terms(E, xi, yi, idx, n, FurtherTerm{}, tx, ty); break;
            case Local: local_terms(E, xi, yi, idx, n, w, tx, ty); break;
        }
    }
};

/// The three kinds of one iteration, in the order they are added.
struct IterationTerms {
    Terms nn, mn, fp;
};

inline IterationTerms iteration_terms(PhaseWeights w, bool local, float half_max_distance) {
    return {local ? Terms{Terms::Local, half_max_distance * w.nn} : Terms{Terms::Neighbor, w.nn},
            Terms{Terms::MidNear, w.mn}, Terms{Terms::Further, 0.0f}};
}

// ---------------------------------------------------------------- gradient, serial form

/// Each pair's term is formed once and applied to both cells: subtracted from
/// the partner's gradient at once, gathered for the row's own cell and added
/// to it at the end of the row.
inline void gradient_serial(const LayoutState& st, const IterationTerms& terms, const PairMatrix& nn,
                            const PairMatrix& mn, const PairMatrix& fp) {
    const std::size_t n = st.num_cells;
    float* g = st.gradients;
    const float* E = st.embedding;
    std::fill(g, g + 2 * n, 0.0f);
    float tx[kChunk], ty[kChunk];
    for (std::size_t i = 0; i < n; ++i) {
        const float xi = E[2 * i], yi = E[2 * i + 1];
        float sx = 0.0f, sy = 0.0f;
        auto row = [&](const PairMatrix& P, const Terms& term, bool attract) {
            const std::uint32_t* idx = P.data + i * P.k;
            for (std::size_t b = 0; b < P.k; b += kChunk) {
                const std::size_t m = std::min(kChunk, P.k - b);
                term(E, xi, yi, idx + b, m, tx, ty);
                for (std::size_t p = 0; p < m; ++p) {
                    const std::size_t j = idx[b + p];
                    if (attract) {
                        g[2 * j] -= tx[p];
                        g[2 * j + 1] -= ty[p];
                        sx += tx[p];
                        sy += ty[p];
                    } else {
                        g[2 * j] += tx[p];
                        g[2 * j + 1] += ty[p];
                        sx -= tx[p];
                        sy -= ty[p];
                    }
                }
            }
        };
        row(nn, terms.nn, true);
        row(mn, terms.mn, true);
        row(fp, terms.fp, false);
        g[2 * i] = g[2 * i] + sx;
        g[2 * i + 1] = g[2 * i + 1] + sy;
    }
}

// ---------------------------------------------------------------- gradient, parallel form

struct ConstLists {
    const std::uint32_t* indices;
    const std::uint32_t* indptr;
};

/// Cells [begin, end): each sums the terms of its own lists (both ends of
/// every pair are listed), so no two threads write one cell.
inline void gradient_cells(const LayoutState& st, const IterationTerms& terms, const ConstLists& nn,
                           const ConstLists& mn, const ConstLists& fp, std::size_t begin, std::size_t end) {
    const float* E = st.embedding;
    float tx[kChunk], ty[kChunk];
    for (std::size_t i = begin; i < end; ++i) {
        const float xi = E[2 * i], yi = E[2 * i + 1];
        float sx = 0.0f, sy = 0.0f;
        auto list = [&](const ConstLists& L, const Terms& term, bool attract) {
            const std::uint32_t* idx = L.indices + L.indptr[i];
            const std::size_t count = L.indptr[i + 1] - L.indptr[i];
            for (std::size_t b = 0; b < count; b += kChunk) {
                const std::size_t m = std::min(kChunk, count - b);
                term(E, xi, yi, idx + b, m, tx, ty);
                if (attract)
                    for (std::size_t p = 0; p < m; ++p) {
                        sx += tx[p];
                        sy += ty[p];
                    }
                else
                    for (std::size_t p = 0; p < m; ++p) {
                        sx -= tx[p];
                        sy -= ty[p];
                    }
            }
        };
        list(nn, terms.nn, true);
        list(mn, terms.mn, true);
        list(fp, terms.fp, false);
        st.gradients[2 * i] = sx;
        st.gradients[2 * i + 1] = sy;
    }
}

// ---------------------------------------------------------------- gradient, parallel form on one thread

/// gradient_cells over every cell, with its bits, in one thread and with each
/// pair's term formed once instead of once from each end. Cell x's list of a
/// kind holds its pairs in the order the rows name them: the rows before x
/// that name it, its own partners, the rows after x (reformat_for_parallel);
/// and its lists are summed kind after kind, from 0. So, kind by kind and row
/// by row, each pair (i, j) of row i adds its term t = c·(e_i − e_j) to i's sum
/// and its term from j's end to j's. That term, c·(e_j − e_i), is −t: the
/// difference and the product change sign exactly, but for a difference of 0,
/// where t and it are zeros, whose sign a sum that is never −0 (it starts at
/// +0) does not see. So j's sum takes − t, as gradient_serial's scatter does,
/// and a pair of a cell with itself (t a zero) changes nothing.
inline void gradient_in_list_order(const LayoutState& st, const IterationTerms& terms, const PairMatrix& nn,
                                   const PairMatrix& mn, const PairMatrix& fp) {
    const std::size_t n = st.num_cells;
    float* g = st.gradients;
    const float* E = st.embedding;
    std::fill(g, g + 2 * n, 0.0f);
    float tx[kChunk], ty[kChunk];
    const auto kind = [&](const PairMatrix& P, const Terms& term, bool attract) {
        for (std::size_t i = 0; i < n; ++i) {
            const float xi = E[2 * i], yi = E[2 * i + 1];
            const std::uint32_t* idx = P.data + i * P.k;
            // Row i's own sum: the sums of the rows before, then its partners.
            // A pair naming i itself changes g[i] only in memory, which the
            // sum replaces at the row's end.
            float sx = g[2 * i], sy = g[2 * i + 1];
            for (std::size_t b = 0; b < P.k; b += kChunk) {
                const std::size_t m = std::min(kChunk, P.k - b);
                term(E, xi, yi, idx + b, m, tx, ty);
                for (std::size_t p = 0; p < m; ++p) {
                    const std::size_t j = idx[b + p];
                    if (attract) {
                        sx += tx[p];
                        sy += ty[p];
                        g[2 * j] -= tx[p];
                        g[2 * j + 1] -= ty[p];
                    } else {
                        sx -= tx[p];
                        sy -= ty[p];
                        g[2 * j] += tx[p];
                        g[2 * j + 1] += ty[p];
                    }
                }
            }
            g[2 * i] = sx;
            g[2 * i + 1] = sy;
        }
    };
    kind(nn, terms.nn, true);
    kind(mn, terms.mn, true);
    kind(fp, terms.fp, false);
}

// ---------------------------------------------------------------- the loop

/// total = p1 + p2 + p3 iterations (32-bit sums): phase weights, then
/// step(terms, a_t), the gradient and Adam with step size a_t; in LocalMAP's
/// phase 3 the local neighbour term, and a redraw after every iteration t that
/// is a multiple of 10; otherwise a signal check after every t with t mod 8 = 7.
template <bool Local, class Step, class Redraw, class Poll>
void optimisation_loop(const Schedule& sch, Step&& step, Redraw&& redraw, Poll&& poll) {
    const std::uint32_t p12 = sch.p1 + sch.p2, total = p12 + sch.p3;
    const float r = 1.0f / static_cast<float>(sch.p1);
    const float half_max_distance = 0.5f * sch.max_distance;
    for (std::uint32_t t = 0; t < total; ++t) {
        const bool local = Local && t >= p12;
        step(iteration_terms(phase_weights(t, sch.p1, p12, r), local, half_max_distance),
             adam_step_size(t, sch.learning_rate));
        if (local && t % 10 == 0)
            redraw(t);
        else if (t % 8 == 7)
            poll();
    }
}

}  // namespace sorvane::embed
