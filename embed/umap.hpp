// UMAP: membership weights of each cell's neighbours, and the layout of a
// weighted edge list by stochastic gradient epochs. Single precision
// throughout, every operation rounded alone in the order written. Nothing here
// touches the interpreter.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "../runtime/kernel.hpp"
#include "random.hpp"

namespace sorvane::embed {

inline constexpr float kFloatMax = std::numeric_limits<float>::max();  // 3.4028235e38

// ---------------------------------------------------------------- membership weights

/// Membership weights of one row of K ≥ 1 squared distances D (ascending):
/// the scale is bisected until the memberships add up to `target` = log2(K).
inline void fuzzy_row(const float* D, float* out, std::uint32_t K, float target) {
    const float rho = D[0];
    float ith_sum = 0.0f;
    for (std::uint32_t j = 0; j < K; ++j) ith_sum += D[j];
    const float mean_ith = ith_sum / static_cast<float>(K);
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
}

/// Rows [begin, end) of distances (rows of K) into data, same layout.
inline void fuzzy_rows(const float* distances, float* data, std::uint32_t K, std::size_t begin, std::size_t end) {
    const float target = std::log2(static_cast<float>(K));
    for (std::size_t i = begin; i < end; ++i) fuzzy_row(distances + i * K, data + i * K, K, target);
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

/// The factors that stay fixed within an epoch.
struct EpochFactors {
    float attract;     // −2·a·b·alpha
    float repel;       // 2·gamma·b·alpha
    float a, b, b_minus_1;
};

inline float clip4(float v) { return v > 4.0f ? 4.0f : (v < -4.0f ? -4.0f : v); }

/// One offer of edge (u, v): used with probability `weight`; a used edge
/// pulls u and v together and pushes u away from negative samples.
template <bool Shared>
inline void edge_step(const Coordinates<Shared>& E, std::uint32_t u, std::uint32_t v, float weight,
                      unsigned long long* rng, const EpochFactors& f, std::uint32_t negatives,
                      std::uint32_t num_vertices, const Random& random) {
    if (random.uniform(rng) > weight) return;
    float xu, yu, xv, yv;
    E.get(u, xu, yu);
    E.get(v, xv, yv);
    const float dx = xu - xv, dy = yu - yv;
    const float d2 = dx * dx + dy * dy;
    if (d2 != 0.0f) {
        const float p = std::pow(d2, f.b_minus_1);
        const float c = f.attract * p / (f.a * d2 * p + 1.0f);
        const float mx = clip4(c * dx), my = clip4(c * dy);
        xu += mx;
        xv -= mx;
        yu += my;
        yv -= my;
    }
    E.put(v, xv, yv);
    // The samples do not depend on the moves, so a few are drawn ahead (the
    // stream is consumed in the same order) and their rows fetched early.
    constexpr std::uint32_t kAhead = 8;
    std::uint32_t ks[kAhead];
    for (std::uint32_t n0 = 0; n0 < negatives; n0 += kAhead) {
        const std::uint32_t m = negatives - n0 < kAhead ? negatives - n0 : kAhead;
        for (std::uint32_t q = 0; q < m; ++q) {
            ks[q] = random.randint(num_vertices, rng);
            E.prefetch(ks[q]);
        }
        for (std::uint32_t q = 0; q < m; ++q) {
            const std::uint32_t k = ks[q];
            if (k == u) continue;
            float xk, yk;
            E.get(k, xk, yk);
            const float ex = xu - xk, ey = yu - yk;
            const float e2 = ex * ex + ey * ey;
            if (e2 != 0.0f) {
                const float c = f.repel / ((f.a * std::pow(e2, f.b) + 1.0f) * (e2 + 0.001f));
                xu += clip4(c * ex);
                yu += clip4(c * ey);
            }
        }
    }
    E.put(u, xu, yu);
}

/// Streams, then the rescale to [0, 10] with a little jitter, before the first
/// epoch. `states` gets one stream per vertex.
inline void umap_prepare(float* embedding, std::size_t stride, std::uint32_t V, std::uint32_t seed,
                         unsigned long long* states, const Random& random) {
    for (std::uint32_t j = 0; j < V; ++j) states[j] = random.srand(static_cast<std::uint32_t>(seed + j));
    float m = 0.0f;
    for (std::uint32_t i = 0; i < V; ++i) {
        const float ax = std::fabs(embedding[i * stride]), ay = std::fabs(embedding[i * stride + 1]);
        if (ax > m) m = ax;
        if (ay > m) m = ay;
    }
    // An all-zero layout has no scale: 10/0 would make every coordinate NaN.
    const bool scale = m != 0.0f;
    const float s = 10.0f / m;
    for (std::uint32_t i = 0; i < V; ++i) {
        float& x = embedding[i * stride];
        float& y = embedding[i * stride + 1];
        const float n1 = random.normal(&states[i]);
        const float n2 = random.normal(&states[i]);
        x = (scale ? x * s : x) + 0.0001f * n1;
        y = (scale ? y * s : y) + 0.0001f * n2;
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

/// Edges ahead whose tail rows are fetched early.
inline constexpr std::size_t kLookAhead = 16;

inline EpochFactors epoch_factors(const UmapParams& p, std::uint32_t epoch, float inv_iterations) {
    const float alpha = (1.0f - static_cast<float>(epoch) * inv_iterations) * p.initial_alpha;
    return {-2.0f * p.a * p.b * alpha, 2.0f * p.gamma * p.b * alpha, p.a, p.b, p.b - 1.0f};
}

/// The epochs. Serial: each edge draws from its head vertex's stream.
/// Otherwise the edges are cut into `shares` static blocks, block t drawing
/// from stream t, run in one region per epoch. poll() runs after every epoch.
template <class I, class Poll>
void umap_epochs(float* embedding, std::size_t stride, const I* head, const I* tail, const float* weights,
                 std::size_t num_edges, const UmapParams& p, bool serial, std::uint64_t shares, unsigned long long* states,
                 const Random& random, Poll&& poll) {
    const float inv_iterations = 1.0f / static_cast<float>(p.num_iterations);
    for (std::uint32_t epoch = 0; epoch < p.num_iterations; ++epoch) {
        const EpochFactors f = epoch_factors(p, epoch, inv_iterations);
        if (serial) {
            const Coordinates<false> E{embedding, stride};
            for (std::size_t i = 0; i < num_edges; ++i) {
                if (i + kLookAhead < num_edges) E.prefetch(static_cast<std::uint32_t>(tail[i + kLookAhead]));
                const auto u = static_cast<std::uint32_t>(head[i]);
                edge_step(E, u, static_cast<std::uint32_t>(tail[i]), weights[i], &states[u], f, p.negative_sample_rate,
                          p.num_vertices, random);
            }
        } else if (num_edges != 0) {
            const Coordinates<true> E{embedding, stride};
            rt::run_shares(shares, [&](std::uint64_t share) {
                const rt::Range r = rt::static_block(num_edges, shares, share);
                // The share's stream is kept in a local while it runs: the
                // streams of all shares share cache lines.
                unsigned long long stream = states[share];
                unsigned long long* rng = &stream;
                for (std::size_t i = r.begin; i < r.end; ++i) {
                    if (i + kLookAhead < r.end) E.prefetch(static_cast<std::uint32_t>(tail[i + kLookAhead]));
                    edge_step(E, static_cast<std::uint32_t>(head[i]), static_cast<std::uint32_t>(tail[i]), weights[i],
                              rng, f, p.negative_sample_rate, p.num_vertices, random);
                }
                states[share] = stream;
            });
        }
        poll();
    }
}

}  // namespace sorvane::embed
