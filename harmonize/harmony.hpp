// The harmony driver: initialisation, the outer loop of clustering and
// correction, the objective, the two convergence tests and the progress
// lines. It runs with the interpreter lock released; the host prints lines
// and checks signals (taking the lock for those alone), counts the cells per
// batch and draws the cell order. Nothing here touches the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "../runtime/finite.hpp"
#include "../runtime/messages.hpp"
#include "clustering.hpp"
#include "correction.hpp"

namespace sorvane::harmonize {

struct Params {
    unsigned int max_iterations, max_clustering_iterations;
    float tolerance, clustering_tolerance, theta, tau, alpha, sigma;
    bool early_stopping, verbose;
    unsigned long long seed;
};

/// The completion line drops " of <max>" for this open-ended limit.
inline constexpr unsigned int kOpenEnded = 2147483647u;

/// 1234567 → "1,234,567".
inline std::string grouped(std::uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

/// Two decimals, as Python's format(v, ".2f") writes a double, here a float
/// widened or an objective formed in double (printf rounds the same, exactly;
/// only NaN needs its own spelling).
inline std::string fixed2(double d) {
    if (d != d) return "nan";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", d);
    return buffer;
}

inline const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

/// Bounds that keep every exponent of an assignment finite. The similarities
/// C reach |2/sigma|; a diversity exponent is a batch's weight times the
/// logarithm of a ratio of counts, below ln(2 + 2^32) < 2^5 in magnitude. So
/// C plus that exponent stays below 2^127 + 2^125, inside the floats.
inline constexpr float kWidest = 0x1p127f;    // |2/sigma|
inline constexpr float kHeaviest = 0x1p120f;  // |theta_batch|
/// The ridge penalty alpha·E of a batch in a cluster reaches alpha times the
/// batch's cells (E is the batch's share of the cluster's cells); half the
/// float range leaves room for E's rounding.
inline constexpr float kStiffest = 0x1p127f;
/// The largest |entry| of PCs: a converged call returns its corrected rows
/// raw, and they reach three times the largest entry.
inline constexpr float kLargestPC = 0x1p126f;
/// Moment sums over cells reach N times the largest entry of PCs, and the
/// ridge's S − O·a twice that; the correction keeps N times the largest entry
/// below this power of two.
inline constexpr double kMomentReach = 0x1p125;

/// Parameters that could give nothing but NaN, or exponents beyond the
/// floats, are refused before any output is touched: 2/sigma, theta and alpha
/// that are not finite, and 2/sigma or theta beyond the bounds above. A NaN
/// tolerance would pass no convergence test and fail every continuation test
/// alike; any other value, infinities included, decides them.
inline void check_params(const Params& p) {
    const float two_over_sigma = 2.0f / p.sigma;
    if (!std::isfinite(two_over_sigma))
        throw rt::invalid(rt::msg::width_not_finite, rt::real(p.sigma).c_str(), rt::real(two_over_sigma).c_str());
    if (!(std::fabs(two_over_sigma) <= kWidest)) {
        const rt::RealOutside o(two_over_sigma, -kWidest, kWidest);
        throw rt::invalid(rt::msg::width_outside, rt::real(p.sigma).c_str(), o.value.c_str(), o.low.c_str(),
                          o.high.c_str());
    }
    // An infinite sigma leaves 2/sigma = 0 but multiplies the entropy sum and
    // the k-means similarities 0 by infinity.
    if (!std::isfinite(p.sigma)) throw rt::not_finite("sigma", p.sigma);
    if (!std::isfinite(p.theta)) throw rt::not_finite("theta", p.theta);
    if (!(std::fabs(p.theta) <= kHeaviest))
        throw rt::real_outside("theta", p.theta, -kHeaviest, kHeaviest);
    if (!std::isfinite(p.alpha)) throw rt::not_finite("alpha", p.alpha);
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (p.tolerance != p.tolerance) throw rt::real_outside("tolerance", p.tolerance, -inf, inf);
    if (p.clustering_tolerance != p.clustering_tolerance)
        throw rt::real_outside("clustering_tolerance", p.clustering_tolerance, -inf, inf);
}

/// Refuses the first entry of PCs that is not finite or lies beyond
/// kLargestPC (in memory order, each named for what it is), and sets the power
/// of two by which the correction scales the rows it reads where N times the
/// largest entry passes kMomentReach: the least that keeps it below. Scaling
/// by a power of two changes no ratio of the sums, and a converged call scales
/// its raw rows back. One pass finds the largest magnitude, NaN above all.
inline void scale_pcs(Context& x) {
    const std::size_t D = x.l.D, n = x.l.N * D;
    const std::uint32_t top = rt::magnitude_bits(x.a.PCs, n, x.l.team);
    if (top > std::bit_cast<std::uint32_t>(kLargestPC)) {
        std::size_t i = 0;
        while (std::fabs(x.a.PCs[i]) <= kLargestPC) ++i;
        const float v = x.a.PCs[i];
        if (!std::isfinite(v)) throw rt::entry_not_finite("PCs", i, v, "cell", i / D, "component", i % D);
        throw rt::entry_outside("PCs", i, v, -kLargestPC, kLargestPC);
    }
    const double reach = static_cast<double>(rt::magnitude(top)) * static_cast<double>(x.l.N);
    if (reach > kMomentReach) {
        int e = 0;
        std::frexp(reach / kMomentReach, &e);
        x.pcs_scale = std::ldexp(1.0f, -e);
    }
}

/// The longest row Z may hold on entry. Its rows should be unit rows; the
/// first assignments are computed from them as they are. The similarities
/// 2/sigma·z·y reach |2/sigma| times a row's length, and with a diversity
/// exponent (below 2^125) must stay below 2^128: 1.25·2^127 leaves unit rows
/// room for their rounding at the largest |2/sigma| accepted. The k-means
/// terms and centroid sums of up to N cells reach N·(1 + length), which must
/// stay below 2^126.
inline double longest_z_row(const Params& p, std::size_t N) {
    const double width = std::fabs(static_cast<double>(2.0f / p.sigma));
    return std::min(1.25 * 0x1p127 / width, 0x1p126 / static_cast<double>(N) - 1.0);
}

/// The first row of z (N × D) with an entry that is not finite or a length
/// above `longest`, or N. Rows whose float sum of squares is at most the bound
/// pass at once; any other is measured again in double, so that only a row
/// truly beyond it is refused.
inline std::size_t first_bad_row(const float* z, std::size_t N, std::size_t D, std::size_t team, double longest) {
    const double most = longest * longest;
    float most_f = most < FLT_MAX ? static_cast<float>(most) : FLT_MAX;
    if (static_cast<double>(most_f) > most) most_f = std::nextafter(most_f, 0.0f);
    auto bad = [&](const float* row) {
        if (sum_squares(row, D) <= most_f) return false;
        double q = 0.0;
        bool finite = true;
        for (std::size_t j = 0; j < D; ++j) {
            finite &= std::isfinite(row[j]);
            q += static_cast<double>(row[j]) * static_cast<double>(row[j]);
        }
        return !finite || !(q <= most);
    };
    auto scan = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (bad(z + i * D)) return i;
        return end;
    };
    if (team <= 1 || N * D < (std::size_t{1} << 16)) return scan(0, N);
    std::atomic<std::size_t> first{N};
    rt::parallel_blocks(N, team, [&](std::size_t begin, std::size_t end) {
        const std::size_t i = scan(begin, end);
        if (i == end) return;
        std::size_t seen = first.load(std::memory_order_relaxed);
        while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    });
    return first.load(std::memory_order_relaxed);
}

/// Z's rows on entry and the starting centroids Y: an entry that is not
/// finite would make every assignment NaN. Refuses the first row of Z with
/// such an entry (named) or longer than longest_z_row, then the first such
/// entry of Y; any finite centroid is scaled to unit length soundly.
inline void check_start(const Context& x, const Params& p) {
    const std::size_t N = x.l.N, D = x.l.D, K = x.l.K;
    const float* z = x.a.Z;
    const double longest = longest_z_row(p, N);
    const std::size_t i = first_bad_row(z, N, D, x.l.team, longest);
    if (i < N) {
        const float* row = z + i * D;
        const std::size_t j = rt::first_non_finite(row, D);
        if (j < D) throw rt::entry_not_finite("Z", i * D + j, row[j], "cell", i, "component", j);
        double q = 0.0;
        for (std::size_t c = 0; c < D; ++c) q += static_cast<double>(row[c]) * static_cast<double>(row[c]);
        const rt::RealOutside o(std::sqrt(q), 0.0, longest);
        throw rt::invalid(rt::msg::row_length_outside, "Z", i, o.value.c_str(), o.low.c_str(), o.high.c_str());
    }
    if (rt::magnitude_bits(x.a.Y, K * D) >= rt::kInfinityBits) {
        const std::size_t e = rt::first_non_finite(x.a.Y, K * D);
        throw rt::entry_not_finite("Y", e, x.a.Y[e], "cluster", e / D, "component", e % D);
    }
}

struct Objective {
    double centrofit_error = 0, entropy_term = 0, diversity_penalty = 0, objective = 0;
    bool wide = false;

    std::string text() const {
        return "objective = " + fixed2(objective) + " (k-means error = " + fixed2(centrofit_error) +
               ", entropy term = " + fixed2(entropy_term) + ", diversity penalty = " + fixed2(diversity_penalty) + ")";
    }
};

/// The objective from the first n partial slots, summed in slot order.
inline Objective objective(Context& x, const Params& p, std::size_t n) {
    const std::size_t B = x.l.B, K = x.l.K;
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += x.w.centrofit_errors[i];
    const float centrofit_error = s + s;
    float t = 0.0f;
    for (std::size_t i = 0; i < n; ++i) t += x.w.entropy_terms[i];
    const float entropy_term = t * p.sigma;
    for (std::size_t bk = 0; bk < B * K; ++bk) {
        const float observed = x.w.O[bk], expected = x.w.E[bk];
        x.w.diversity[bk] = observed * ln_f(((observed + expected) + 1.0f) / (expected + 1.0f));
    }
    // cluster_diversity_penalty[k] = Σ_b theta_batch[b]·diversity[b][k].
    x.blas.gemv('N', K, B, 1.0f, x.w.diversity.data(), K, x.w.theta_batch.data(), 0.0f,
                x.w.cluster_diversity_penalty.data());
    float d = 0.0f;
    for (std::size_t k = 0; k < K; ++k) d += x.w.cluster_diversity_penalty[k];
    const float diversity_penalty = p.sigma * d;
    const float total = (centrofit_error + entropy_term) + diversity_penalty;
    if (std::isfinite(total) && std::isfinite(centrofit_error) && std::isfinite(entropy_term) &&
        std::isfinite(diversity_penalty))
        return {centrofit_error, entropy_term, diversity_penalty, total, false};
    // The same sums in double. The partials are finite: the k-means ones
    // stay below 2^126 (the bound on Z's rows), the entropy ones below
    // N·ln K < 2^37, each diversity entry below N·ln(N + 1) < 2^37; with
    // theta_batch below 2^120 and sigma below 2^128 nothing here nears the
    // largest double.
    Objective o;
    o.wide = true;
    double sw = 0.0, tw = 0.0, dw = 0.0;
    for (std::size_t i = 0; i < n; ++i) sw += x.w.centrofit_errors[i];
    for (std::size_t i = 0; i < n; ++i) tw += x.w.entropy_terms[i];
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t b = 0; b < B; ++b)
            dw += static_cast<double>(x.w.theta_batch[b]) * static_cast<double>(x.w.diversity[b * K + k]);
    o.centrofit_error = sw + sw;
    o.entropy_term = tw * p.sigma;
    o.diversity_penalty = dw * p.sigma;
    o.objective = (o.centrofit_error + o.entropy_term) + o.diversity_penalty;
    return o;
}

/// tolerance·|scale|, the side both convergence tests compare a fall with; 0
/// for a scale of 0, where an infinite tolerance would give NaN (a finite one
/// gives ±0, which the tests read alike).
template <class T>
inline T share_of(T tolerance, T scale) {
    return scale == T(0) ? T(0) : tolerance * std::fabs(scale);
}

/// The outer test: converged when tolerance·|previous| exceeds the fall
/// previous − current, another iteration when the fall is at least that. In
/// single precision as the objectives are; in double where one is wide or a
/// side would pass the floats, which then decide nothing.
struct Verdict {
    bool converged, next;
};

inline Verdict outer_test(float tolerance, const Objective& previous, const Objective& current) {
    if (!previous.wide && !current.wide) {
        const float a = static_cast<float>(previous.objective), b = static_cast<float>(current.objective);
        const float d = a - b, m = share_of(tolerance, a);
        if (std::isfinite(d) && std::isfinite(m)) return {m > d, d >= m};
    }
    const double d = previous.objective - current.objective;
    const double m = share_of<double>(tolerance, previous.objective);
    return {m > d, d >= m};
}

/// The window test of the clustering loop, the same way: leave when
/// clustering_tolerance·|(p1 + p2) + p0| exceeds the fall p0 − current.
inline bool window_settled(float tolerance, const Objective (&past)[3], const Objective& current) {
    if (!past[0].wide && !past[1].wide && !past[2].wide && !current.wide) {
        const float p0 = static_cast<float>(past[0].objective), p1 = static_cast<float>(past[1].objective);
        const float p2 = static_cast<float>(past[2].objective), c = static_cast<float>(current.objective);
        const float m = share_of(tolerance, (p1 + p2) + p0), d = p0 - c;
        if (std::isfinite(d) && std::isfinite(m)) return m > d;
    }
    const double m = share_of<double>(tolerance, (past[1].objective + past[2].objective) + past[0].objective);
    return m > past[0].objective - current.objective;
}

/// Runs harmony on the prepared context. Host: srand(seed), count_batches(N_b),
/// randint(n, state), print(line), poll().
template <class Host>
void run_harmony(Context& x, const Params& p, Host& host) {
    const Layout& l = x.l;
    Work& w = x.w;
    check_params(p);
    scale_pcs(x);
    check_start(x, p);
    unsigned long long state = host.srand(p.seed);

    // Initialisation.
    host.count_batches(w.N_b.data());
    const float inv_n = 1.0f / static_cast<float>(l.N);
    const bool discount = !(p.tau == 0.0f || p.tau != p.tau);
    const float q = discount ? 1.0f / (static_cast<float>(l.K) * p.tau) : 0.0f;
    unsigned int largest_batch = 0;
    for (std::size_t b = 0; b < l.B; ++b) {
        const float cells = static_cast<float>(w.N_b[b]);
        w.Pr_b[b] = cells * inv_n;
        if (discount) {
            // A batch without cells takes no discount: 0·q is NaN where q
            // overflowed, and would make the objective NaN.
            const float e = w.N_b[b] == 0 ? 1.0f : exp_f(-(cells * q));
            float weight = (1.0f - e * e) * p.theta;
            if (!std::isfinite(weight) && w.N_b[b] != 0) {
                // A negative tau took e·e past the floats; times a small theta
                // the weight may still be one, and times a theta of 0 it is 0
                // (of the sign (1 − e²)·theta has), not ∞·0. Formed again in
                // double, it is kept when in bounds, else refused below.
                const double ed = std::exp(-(static_cast<double>(cells) * static_cast<double>(q)));
                const double wd = p.theta == 0.0f ? -static_cast<double>(p.theta)
                                                  : (1.0 - ed * ed) * static_cast<double>(p.theta);
                if (std::fabs(wd) <= kHeaviest) weight = static_cast<float>(wd);
            }
            w.theta_batch[b] = weight;
        } else {
            w.theta_batch[b] = p.theta;
        }
        // Theta is in bounds and a positive tau only lowers it: a weight beyond
        // them comes from a negative tau, which can make the weight of a large
        // batch huge or infinite, and its cells' assignments NaN.
        if (w.N_b[b] != 0 && !std::isfinite(w.theta_batch[b]))
            throw rt::invalid(rt::msg::weight_not_finite, rt::real(p.tau).c_str(), b,
                              rt::real(w.theta_batch[b]).c_str());
        if (w.N_b[b] != 0 && !(std::fabs(w.theta_batch[b]) <= kHeaviest)) {
            const rt::RealOutside o(w.theta_batch[b], -kHeaviest, kHeaviest);
            throw rt::invalid(rt::msg::weight_outside, rt::real(p.tau).c_str(), b, o.value.c_str(), o.low.c_str(),
                              o.high.c_str());
        }
        largest_batch = std::max(largest_batch, w.N_b[b]);
    }
    // A negative alpha can make O + λ zero, and a huge one λ infinite; either
    // turns the ridge solves NaN.
    const float stiffest = kStiffest / static_cast<float>(largest_batch);
    if (!(p.alpha >= 0.0f && p.alpha <= stiffest))
        throw rt::real_outside("alpha", p.alpha, 0.0, stiffest);
    fill_slab_starts(x);
    slab_batch_count(x);
    fill_pieces(x);
    slab_batch_sort(x);
    unit_centroids(x);
    x.two_over_sigma = 2.0f / p.sigma;
    x.half_sigma = p.sigma * 0.5f;
    cold_start(x);
    counts_from_slabs(x);
    Objective current = objective(x, p, l.slabs);
    Objective previous = current;
    // Inside-out Fisher–Yates: the order depends on the seed and N alone.
    for (std::size_t i = 0; i < l.N; ++i) {
        const unsigned int j = host.randint(static_cast<unsigned int>(i + 1), &state);
        w.cell_order[i] = w.cell_order[j];
        w.cell_order[j] = static_cast<unsigned int>(i);
    }
    if (p.verbose) host.print("Initialization is complete: objective = " + fixed2(current.objective));
    host.poll();
    x.exp_neg_two_over_sigma = exp_f(-x.two_over_sigma);
    std::size_t partials = l.slabs;

    for (std::uint64_t iteration = 1; iteration <= p.max_iterations; ++iteration) {
        Objective past[3];
        for (std::uint64_t ci = 1; ci <= p.max_clustering_iterations; ++ci) {
            const bool compute_objective = p.early_stopping || ci == p.max_clustering_iterations;
            const bool compute_Y = ci < p.max_clustering_iterations;
            clustering_pass(x, partials, compute_objective, compute_Y);
            if (compute_Y) partials = l.block_chunks;
            if (!compute_objective) {
                host.poll();
                continue;
            }
            current = objective(x, p, l.block_chunks);
            host.poll();
            if (!p.early_stopping) break;
            if (p.verbose) host.print("Clustering iteration " + grouped(ci) + ": " + current.text());
            if (ci <= 3) {
                past[ci - 1] = current;
            } else {
                if (window_settled(p.clustering_tolerance, past, current)) break;
                past[0] = past[1], past[1] = past[2], past[2] = current;
            }
        }
        const Verdict verdict = outer_test(p.tolerance, previous, current);
        const bool converged = verdict.converged;
        const bool next = iteration < p.max_iterations && verdict.next;

        correct(x, p.alpha, converged, next);
        if (next) partials = l.slabs;
        if (p.verbose) {
            if (p.max_iterations == kOpenEnded)
                host.print("Completed " + grouped(iteration) + " iteration" + plural(iteration) + ": " + current.text());
            else
                host.print("Completed " + grouped(iteration) + " of " + grouped(p.max_iterations) + " iteration" +
                           plural(p.max_iterations) + ": " + current.text());
        }
        if (converged) {
            if (p.verbose)
                host.print("Reached convergence after " + grouped(iteration) + " iteration" + plural(iteration));
            return;
        }
        host.poll();
        previous = current;
    }
    if (p.verbose)
        host.print("Failed to converge after " + grouped(p.max_iterations) + " iteration" + plural(p.max_iterations));
}

}  // namespace sorvane::harmonize
