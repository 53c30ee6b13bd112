// The k-means driver: initial centroids, cell norms, Lloyd passes until the
// objective stops falling by more than the tolerance or the pass limit, then a
// final assignment. The serial path runs in the calling thread; the parallel
// path assigns the chunks in one region of T threads with the interpreter lock
// released, and does the small rest of a pass (centroid norms, relocation,
// division) in the calling thread. Both make the same kernel calls on the same
// chunks and meet their sums in chunk order, so they give the same bits.
// Nothing here touches the interpreter; `Host` supplies poll() (the signal
// check), unlocked(f) and step(name, f) (a traceback entry for a named step's
// failure).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../runtime/finite.hpp"
#include "../runtime/kernel.hpp"
#include "kernels.hpp"
#include "lloyd.hpp"
#include "seeding.hpp"
#include "squared_row_norms.hpp"

namespace sorvane::centrofit {

/// The caller's arrays.
struct Outputs {
    std::uint32_t* labels;         // num_cells
    float* centroids;              // num_clusters × num_dimensions: initial, then one of the two roles
    float* centroids_new;          // the same shape: the other role
    std::uint32_t* counts;         // num_clusters
    float* min_distances;          // num_cells
    float* cell_norms;             // num_cells, or null when not stored
};

struct Options {
    bool barbar;                     // k-means|| (else distinct random cells)
    std::uint32_t init_iterations;   // k-means|| passes
    std::uint32_t max_iterations;    // the most Lloyd passes
    float tolerance;
    float oversampling_factor;
    std::uint64_t seed;
    bool parallel;
    std::uint64_t T;                 // shares of the parallel path
};

/// The largest |entry| of X whose squares every per-cell output holds: cell
/// norms, partial and squared distances reach 4·d times the square of the
/// largest entry. The largest power of two B with 4·d·B² ≤ 2^126 leaves
/// room for their rounding.
inline float largest_entry(std::uint32_t d) {
    const int log2_d = static_cast<int>(std::bit_width(d - 1u));  // ⌈log2 d⌉
    return std::ldexp(1.0f, (124 - log2_d) / 2);
}

/// Below this largest |entry| the squares of the differences that float32
/// resolves between the largest entries fall below the normal floats:
/// (2^-39 · 2^-24)² = 2^-126.
inline constexpr float kSmallestLargest = 0x1p-39f;

/// The power of two by which the cells are computed: 0 (the cells as they
/// are) where the largest |entry| M lies in [2^-39, U], U² · n · d = 2^121, so
/// that no sum over the cells of a cell's squared distance can overflow and
/// the squares of the largest entries' differences stay normal; outside, the
/// exponent that brings M into [1, 2). Scaling by a power of two changes no
/// comparison, so the labels are those of the scaled cells.
inline int cell_scale(float largest, std::uint64_t num_cells, std::uint32_t d) {
    if (largest == 0.0f) return 0;
    const double square = static_cast<double>(largest) * static_cast<double>(largest);
    if (largest >= kSmallestLargest && square * static_cast<double>(num_cells) * d <= 0x1p121) return 0;
    int e = 0;
    std::frexp(largest, &e);  // largest = f · 2^e, f in [0.5, 1)
    return 1 - e;
}

/// to[i] = from[i] · 2^e for i < n, each rounded once to float32 (to may be
/// from). The factor is a double: e reaches 149, which brings the smallest
/// subnormal to 1, and 2^e is no float32 from 128 on.
inline void scale_by_power_of_two(float* to, const float* from, std::size_t n, int e) {
    const double factor = std::ldexp(1.0, e);
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(static_cast<double>(from[i]) * factor);
}

/// Rows per block of the first pass's double sums: a function of the cell
/// count alone (at most 256 blocks), so that every path and team forms the
/// same blocks and adds them in the same order.
inline std::uint64_t moment_rows(std::uint64_t num_cells) {
    return std::max<std::uint64_t>(4096, num_cells / 256 + (num_cells % 256 != 0));
}

/// The cells are translated by their column means μ where the spread about
/// them, D = Σ‖x − μ‖², is at most this share of S = Σ‖x‖². A partial
/// distance ‖c‖² − 2·x·c rounds to about 2^-24·‖x‖², while the distances it
/// ranks are of the order of ‖x − μ‖²: an offset costs log2(S/D) of float32's
/// 24 bits, and translation wins them back. Below 2^8 the loss is a few bits
/// (principal components, centred, have S/D ≈ 1; unit rows spread over a
/// cap of the sphere a few), well within what the rounding of ordinary input
/// costs, and the cells keep their bits; from 2^8 on, a third of the bits
/// and more, labels measurably stray from those of the centred cells (unit
/// noise around 1e4 leaves them random).
inline constexpr double kOffsetShare = 0x1p-8;

template <class Host>
class Driver {
public:
    Driver(const Cells& p, const Kernels& k, Host& host, Outputs out, Options o)
        : p_(p), k_(k), host_(host), out_(out), o_(o) {}

    /// Runs the call; returns the number of Lloyd passes made. The final
    /// centroids are in centroids_new when it is odd, in centroids when even.
    std::uint32_t run() {
        const float sum_of_squared_norms = screen();
        initialise();
        const std::size_t K = p_.num_clusters, d = p_.num_dimensions;
        centroid_norms_.reset(new float[K]);
        // With one thread the chunks come in order and each chunk's sums are
        // added to the target as soon as the chunk is done: one chunk's sums at
        // a time, while they are in cache. More threads keep every chunk's.
        sum_stride_ = o_.parallel && o_.T > 1 ? K * d : 0;
        chunk_sums_.reset(new float[(sum_stride_ ? std::size_t{p_.num_chunks} : 1) * K * d]);
        if (o_.parallel) {
            thread_tiles_.resize(o_.T);
            thread_counts_.resize(o_.T);
        } else {
            tile_.reset(new float[p_.tile_rows() * p_.tile]);
        }
        // The assignment keeps a cell's label where no centroid lies at a
        // distance below FLT_MAX. Finite cells always have one, but the first
        // pass starts from labels of its own, never from what the caller's
        // array held.
        std::fill(out_.labels, out_.labels + p_.num_cells, 0u);
        float* current = out_.centroids;
        float* target = out_.centroids_new;
        float old_total = 0.0f;
        std::uint32_t iteration = 1;
        for (;;) {
            const float total = o_.parallel ? pass_parallel(current, target, sum_of_squared_norms)
                                            : pass_serial(current, target, sum_of_squared_norms);
            std::swap(current, target);
            host_.poll();
            if (iteration == o_.max_iterations) break;
            if (iteration >= 2 && old_total * o_.tolerance > old_total - total) break;
            old_total = total;
            ++iteration;
        }
        // No relocation follows: the final assignment may leave clusters empty.
        final_assignment(current);
        restore();
        if (translated_) untranslate_distances(current);
        return iteration;
    }

private:
    /// Before any seeding: refuses a non-finite entry of X, or one beyond
    /// largest_entry(d) (the first of them), and fewer distinct rows than
    /// clusters (rows all equal under k-means|| are left to the seeding);
    /// chooses the cells the call works on (X, X·2^s, or X − μ
    /// and possibly that times 2^s: translate, cell_scale); and returns the
    /// sum of their squared norms. The caller's norms are stored when asked
    /// to. No cells are left to the seeding, which refuses them.
    ///
    /// The norms are the pass over X that tells, in the common case, that
    /// nothing needs a look at the entries: their sum S is NaN or infinite
    /// where an entry is, and S bounds the largest |entry| M from both sides,
    /// M² ≤ S (a sum of non-negative terms never falls below its largest)
    /// and S < 2^9·n·d·M² (a rounded sum of non-negative terms at most
    /// triples each term it adds, a rounded fold at most doubles). So S in
    /// [2^-68·n·d, 2^121·(1 − 2^-23) / (n·d)] puts M within the range used as
    /// it is, and only a call outside it scans the entries.
    float screen() {
        if (p_.num_cells == 0) return 0.0f;
        const std::uint32_t d = p_.num_dimensions;
        const std::size_t n = p_.num_cells * d;
        const float sum = first_pass();
        int exponent = 0;
        if (!used_as_is(sum)) {
            const float* X = p_.X;
            const std::uint32_t bits = magnitude_bits(X);
            if (bits >= rt::kInfinityBits) {
                const std::size_t at = rt::first_non_finite(X, n);
                throw rt::entry_not_finite("X", at, X[at], "cell", at / d, "component", at % d);
            }
            const float largest = rt::magnitude(bits), bound = largest_entry(d);
            if (largest > bound)
                for (std::size_t i = 0; i < n; ++i)
                    if (std::fabs(X[i]) > bound) throw rt::entry_outside("X", i, X[i], -bound, bound);
            exponent = cell_scale(largest, p_.num_cells, d);
            // Tiny or huge entries: the float32 norms may have lost their
            // squares below the normal range, so offset_drowns gets them in
            // double.
            squares_ = 0.0;
            for (std::size_t i = 0; i < n; ++i) squares_ += static_cast<double>(X[i]) * X[i];
        }
        // Fewer distinct rows than clusters leave a cluster empty whatever the
        // seeding; counted up to one more than needed, to tell one row from two.
        // Rows all equal are k-means||'s own refusal, whatever the clusters:
        // its first centre finds no distance.
        const std::uint64_t distinct = distinct_rows(p_, std::max<std::uint64_t>(p_.num_clusters, 2));
        all_same_ = distinct == 1;
        if (distinct < p_.num_clusters && !(o_.barbar && all_same_)) throw too_few_rows(p_, distinct, o_.barbar);
        if (offset_drowns()) {
            // The caller's norms are those of X whatever the cells are.
            if (exponent != 0 && out_.cell_norms) {
                norms_exponent_ = exponent;
                scaled_norms(out_.cell_norms, exponent);
            }
            return translate();
        }
        exponent_ = norms_exponent_ = exponent;
        if (exponent_ == 0) return sum;
        scaled_.reset(new float[n]);
        scale_by_power_of_two(scaled_.get(), p_.X, n, exponent_);
        p_.X = scaled_.get();
        return cell_norms();
    }

    /// Whether the sum of the cells' norms puts them in the range used as it
    /// is (screen).
    bool used_as_is(float sum) const {
        const double cells_by_dimensions = static_cast<double>(p_.num_cells) * p_.num_dimensions;
        return sum >= 0x1p-68 * cells_by_dimensions &&
               static_cast<double>(sum) * cells_by_dimensions <= 0x1p121 * (1.0 - 0x1p-23);
    }

    /// The shares of a loop of `work` entries on the parallel path: one where
    /// the work is worth one thread, so that it runs in the calling thread.
    std::uint64_t team(std::uint64_t work) const { return std::min(o_.T, rt::worth(work, rt::kStreamGrain)); }

    std::uint32_t magnitude_bits(const float* X) {
        const std::size_t n = p_.num_cells * p_.num_dimensions;
        std::uint32_t bits = 0;
        if (o_.parallel)
            host_.unlocked([&] { bits = rt::magnitude_bits(X, n, o_.T); });
        else
            bits = rt::magnitude_bits(X, n);
        return bits;
    }

    /// The first pass over X: each cell's squared norm, stored when asked to,
    /// and their float32 sum in cell order (returned); and, in double, the
    /// column sums and the sum of the norms, formed over blocks of
    /// moment_rows(n) cells and added in block order, the same on every path
    /// and team. The double sums cost one addition per entry while the row
    /// is in cache.
    float first_pass() {
        const std::uint64_t cells = p_.num_cells;
        const std::uint32_t d = p_.num_dimensions;
        const std::uint64_t rows = moment_rows(cells);
        const std::size_t blocks = cells / rows + (cells % rows != 0);
        // Per block: the sum of the norms, then d column sums.
        std::vector<double> block_sums(blocks * (std::size_t{d} + 1), 0.0);
        float* norms = out_.cell_norms;
        std::unique_ptr<float[]> own;
        if (!norms && o_.parallel) {
            own.reset(new float[cells]);
            norms = own.get();
        }
        float sum = 0.0f;
        const float* X = p_.X;
        auto block = [&, norms](std::size_t begin, std::size_t end) {
            // In a buffer of the block's own, copied out at its end: neighbouring
            // blocks' sums share cache lines, and other threads write them.
            std::vector<double> own_sums(std::size_t{d} + 1, 0.0);
            double* __restrict column = own_sums.data() + 1;
            double norm_sum = 0.0;
            for (std::size_t i = begin; i < end; ++i) {
                const float* __restrict x = X + i * d;
                const float norm = squared_norm(x, d);
                if (norms)
                    norms[i] = norm;
                else
                    sum += norm;  // the serial path, blocks in order
                norm_sum += norm;
                for (std::uint32_t j = 0; j < d; ++j) column[j] += x[j];
            }
            own_sums[0] = norm_sum;
            std::copy(own_sums.begin(), own_sums.end(), block_sums.begin() + begin / rows * (d + 1));
        };
        if (o_.parallel)
            host_.unlocked([&] { rt::dynamic_blocks(cells, o_.T, rows, block); });
        else
            for (std::uint64_t begin = 0; begin < cells; begin += rows) block(begin, std::min(cells, begin + rows));
        if (norms)
            for (std::uint64_t i = 0; i < cells; ++i) sum += norms[i];
        column_sums_.assign(d, 0.0);
        squares_ = 0.0;
        for (std::size_t b = 0; b < blocks; ++b) {
            squares_ += block_sums[b * (d + 1)];
            for (std::uint32_t j = 0; j < d; ++j) column_sums_[j] += block_sums[b * (d + 1) + 1 + j];
        }
        return sum;
    }

    /// Whether the rows' spread about their column means is at most
    /// kOffsetShare of their squares: S = squares_, D = S − Σ_j (Σx_j)²/n.
    /// Within the range used as it is, S sums the float32 norms, each within
    /// (d + 1)·2^-24 of its row's squares (squares lost below the normal
    /// range weigh nothing beside S ≥ 2^-68·n·d), so S and D hold far better
    /// than that share for any d up to thousands; outside it S is summed from
    /// the entries in double. False where X is not finite: S is then NaN or
    /// infinite.
    bool offset_drowns() const {
        double centre = 0.0;
        for (const double c : column_sums_) centre += c * c;
        const double spread = squares_ - centre / static_cast<double>(p_.num_cells);
        return squares_ > 0.0 && std::isfinite(squares_) && spread <= kOffsetShare * squares_;
    }

    /// Works on X − μ from here on, μ the column means (summed in double,
    /// rounded once to float32), each entry rounded to float32; at a power
    /// of two of its own where the translated cells need one, as a call on
    /// them would scale them. Returns the sum of their squared norms, which
    /// are not stored.
    float translate() {
        const std::uint64_t cells = p_.num_cells;
        const std::uint32_t d = p_.num_dimensions;
        mean_.resize(d);
        for (std::uint32_t j = 0; j < d; ++j)
            mean_[j] = static_cast<float>(column_sums_[j] / static_cast<double>(cells));
        scaled_.reset(new float[cells * d]);
        const float* X = caller_X_ = p_.X;
        float* to = scaled_.get();
        const float* mean = mean_.data();
        auto block = [=](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                for (std::uint32_t j = 0; j < d; ++j) to[i * d + j] = X[i * d + j] - mean[j];
        };
        if (o_.parallel)
            host_.unlocked([&] { rt::parallel_blocks(cells, team(cells * d), block); });
        else
            block(0, cells);
        p_.X = to;
        translated_ = true;
        float sum = norm_sum();
        if (used_as_is(sum)) return sum;
        exponent_ = cell_scale(rt::magnitude(magnitude_bits(to)), cells, d);
        if (exponent_ == 0) return sum;
        scale_by_power_of_two(to, to, cells * d, exponent_);
        return norm_sum();
    }

    /// The cells' squared norms summed in cell order, not stored.
    float norm_sum() const {
        float sum = 0.0f;
        for (std::uint64_t i = 0; i < p_.num_cells; ++i) sum += squared_norm(p_.row(i), p_.num_dimensions);
        return sum;
    }

    /// norms[i] = the squared norm of row i of X·2^e (scaled back at return),
    /// as a call that scales X stores them.
    void scaled_norms(float* norms, int e) const {
        for (std::uint64_t i = 0; i < p_.num_cells; ++i) norms[i] = scaled_norm(p_.row(i), e);
    }

    /// The squared norm of x·2^e, each x·2^e rounded once to float32 as
    /// scale_by_power_of_two rounds it.
    float scaled_norm(const float* x, int e) const {
        const double factor = std::ldexp(1.0, e);
        return lane_order_squares(p_.num_dimensions, [=](std::uint32_t j) {
            return static_cast<float>(static_cast<double>(x[j]) * factor);
        });
    }

    /// Outputs of the cells worked on back to the units of X: centroids by
    /// 2^-s, min_distances by 2^-2s (and cell_norms by their own power),
    /// each rounded once to float32; then, where the cells were translated,
    /// the centroids plus μ, rounded once to float32 (their min_distances
    /// are untranslate_distances').
    void restore() {
        auto scale = [](float* v, std::size_t n, int e) { scale_by_power_of_two(v, v, n, e); };
        const std::uint32_t d = p_.num_dimensions;
        const std::size_t centroid_values = std::size_t{p_.num_clusters} * d;
        if (exponent_ != 0) {
            scale(out_.centroids, centroid_values, -exponent_);
            scale(out_.centroids_new, centroid_values, -exponent_);
            if (!translated_) scale(out_.min_distances, p_.num_cells, -2 * exponent_);
        }
        if (norms_exponent_ != 0 && out_.cell_norms) scale(out_.cell_norms, p_.num_cells, -2 * norms_exponent_);
        if (!translated_) return;
        for (float* c : {out_.centroids, out_.centroids_new})
            for (std::size_t i = 0; i < centroid_values; ++i) c[i] += mean_[i % d];
    }

    /// min_distances of translated cells in the caller's frame, as for cells
    /// used as they are: a cell's norm, as cell_norms holds it, plus its entry
    /// is its squared distance to its returned centroid. (The translated
    /// cells' partial distances complete ‖x − μ‖², not ‖x‖².) That distance
    /// is formed in double from X and the returned centroid, and the norm
    /// taken from it, rounded once to float32.
    void untranslate_distances(const float* centroids) {
        const std::uint32_t d = p_.num_dimensions;
        auto block = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const float* x = caller_X_ + i * d;
                const float* c = centroids + std::size_t{out_.labels[i]} * d;
                double squares = 0.0;
                for (std::uint32_t j = 0; j < d; ++j) {
                    const double delta = static_cast<double>(x[j]) - static_cast<double>(c[j]);
                    squares += delta * delta;
                }
                const float norm = out_.cell_norms ? out_.cell_norms[i] : caller_norm(x);
                out_.min_distances[i] = static_cast<float>(squares - static_cast<double>(norm));
            }
        };
        if (o_.parallel)
            host_.unlocked([&] { rt::parallel_blocks(p_.num_cells, team(2 * p_.num_cells * d), block); });
        else
            block(0, p_.num_cells);
    }

    /// The squared norm of a row of X as cell_norms holds it.
    float caller_norm(const float* x) const {
        if (norms_exponent_ == 0) return squared_norm(x, p_.num_dimensions);
        float norm = scaled_norm(x, norms_exponent_);
        scale_by_power_of_two(&norm, &norm, 1, -2 * norms_exponent_);
        return norm;
    }

    void initialise() {
        if (!o_.barbar) {
            host_.step("centrofit_random_init", [&] { random_init(p_, k_, out_.centroids, o_.seed); });
            return;
        }
        host_.step(o_.parallel ? "centrofit_barbar_init_parallel" : "centrofit_barbar_init", [&] {
            Barbar<Host>(p_, k_, host_, out_.centroids, out_.min_distances, o_.init_iterations, o_.seed,
                         o_.oversampling_factor, o_.parallel, o_.T, all_same_)
                .run();
        });
    }

    /// Stores the cells' squared norms when asked to, and returns their sum in
    /// cell order.
    float cell_norms() {
        float sum = 0.0f;
        if (out_.cell_norms) {
            if (o_.parallel)
                host_.unlocked([&] {
                    squared_row_norms(p_.X, p_.num_cells, p_.num_dimensions, out_.cell_norms,
                                      team(p_.num_cells * p_.num_dimensions));
                });
            else
                squared_row_norms(p_.X, p_.num_cells, p_.num_dimensions, out_.cell_norms, 1);
            for (std::uint64_t i = 0; i < p_.num_cells; ++i) sum += out_.cell_norms[i];
        } else {
            for (std::uint64_t i = 0; i < p_.num_cells; ++i) sum += squared_norm(p_.row(i), p_.num_dimensions);
        }
        return sum;
    }

    Assignment assignment() const { return {out_.labels, out_.min_distances}; }
    Centroids centroids(const float* rows) const { return {rows, centroid_norms_.get()}; }

    /// A Lloyd pass on the serial path; returns its objective.
    float pass_serial(const float* current, float* target, float sum_of_squared_norms) {
        std::fill(out_.counts, out_.counts + p_.num_clusters, 0u);
        squared_row_norms(current, p_.num_clusters, p_.num_dimensions, centroid_norms_.get(), 1);
        ChunkFold fold(p_, chunk_sums_.get(), 0, target, out_.min_distances, sum_of_squared_norms, false);
        Tile tile{tile_.get()};
        for (std::uint32_t c = 0; c < p_.num_chunks; ++c) {
            assign_chunk(p_, k_, centroids(current), assignment(), c, tile, out_.counts, chunk_sums_.get());
            fold.add(c);
            if (c % 128 == 127) host_.poll();
        }
        host_.step("relocate_empty_clusters", [&] {
            if (relocate_empty_clusters(p_, k_, out_.labels, current, target, out_.counts))
                throw relocation_error(p_);
        });
        divide(p_, target, out_.counts, 0, p_.num_clusters);
        return fold.objective();
    }

    /// Every chunk assigned in one region: each thread takes the next chunk
    /// not yet taken, with its own tile and counts, so a thread held up (a
    /// busy machine) holds up only the chunks it has. Which thread takes a
    /// chunk changes nothing: a chunk's work depends on the chunk alone, the
    /// counts are integers, and `fold` adds the chunks' sums in chunk order.
    /// The first failure by chunk is raised after the region. The counts of
    /// the threads are summed into num_cells_per_cluster.
    void assign_all(const float* current, ChunkFold* fold) {
        for (auto& counts : thread_counts_) counts.assign(p_.num_clusters, 0u);
        std::atomic<std::uint64_t> next{0};
        rt::FirstError errors;
        rt::region(o_.T, [&](std::uint64_t thread, std::uint64_t) {
            std::vector<float>& values = thread_tiles_[thread];
            errors.guard(0, [&] {
                if (values.empty()) values.resize(p_.tile_rows() * p_.tile);
            });
            if (values.empty()) return;
            Tile tile{values.data()};
            for (std::uint64_t c; (c = next.fetch_add(1)) < p_.num_chunks;)
                errors.guard(c, [&] {
                    const auto chunk = static_cast<std::uint32_t>(c);
                    assign_chunk(p_, k_, centroids(current), assignment(), chunk, tile,
                                 thread_counts_[thread].data(), fold ? chunk_sums_.get() + c * sum_stride_ : nullptr);
                    if (fold) fold->done(chunk);
                });
        });
        errors.rethrow();
        combine_counts(thread_counts_, out_.counts, 0, p_.num_clusters);
    }

    /// A Lloyd pass on the parallel path, the lock released for all of it but
    /// the relocation's error; returns its objective.
    float pass_parallel(const float* current, float* target, float sum_of_squared_norms) {
        std::uint32_t r = 0;
        float objective = 0.0f;
        host_.unlocked([&] {
            squared_row_norms(current, p_.num_clusters, p_.num_dimensions, centroid_norms_.get(), 1);
            ChunkFold fold(p_, chunk_sums_.get(), sum_stride_, target, out_.min_distances, sum_of_squared_norms, true);
            assign_all(current, &fold);
            objective = fold.objective();
            r = relocate_empty_clusters(p_, k_, out_.labels, current, target, out_.counts);
            divide(p_, target, out_.counts, 0, p_.num_clusters);
        });
        if (r != 0) throw relocation_error(p_);
        return objective;
    }

    void final_assignment(const float* current) {
        if (o_.parallel)
            final_parallel(current);
        else
            final_serial(current);
    }

    void final_serial(const float* current) {
        std::fill(out_.counts, out_.counts + p_.num_clusters, 0u);
        squared_row_norms(current, p_.num_clusters, p_.num_dimensions, centroid_norms_.get(), 1);
        Tile tile{tile_.get()};
        for (std::uint32_t c = 0; c < p_.num_chunks; ++c)
            assign_chunk(p_, k_, centroids(current), assignment(), c, tile, out_.counts, nullptr);
    }

    void final_parallel(const float* current) {
        host_.unlocked([&] {
            squared_row_norms(current, p_.num_clusters, p_.num_dimensions, centroid_norms_.get(), 1);
            assign_all(current, nullptr);
        });
    }

    Cells p_;  // its X the scaled copy, where the cells are scaled
    const Kernels& k_;
    Host& host_;
    Outputs out_;
    Options o_;
    bool all_same_ = false;               // every row of X the same
    int exponent_ = 0;                    // the cells are computed as X · 2^exponent_ (or (X − μ) · 2^exponent_)
    int norms_exponent_ = 0;              // cell_norms hold the norms of X · 2^norms_exponent_
    bool translated_ = false;             // the cells are X − μ
    const float* caller_X_ = nullptr;     // X, where the cells are translated
    std::vector<float> mean_;             // μ: the column means, float32
    std::vector<double> column_sums_;     // of X, in double (first_pass)
    double squares_ = 0.0;                // Σ x², in double (first_pass, screen)
    std::unique_ptr<float[]> scaled_;     // the cells worked on, where they are not X
    std::unique_ptr<float[]> centroid_norms_;
    std::size_t sum_stride_ = 0;            // from one chunk's sums to the next's: 0 or a slice
    std::unique_ptr<float[]> chunk_sums_;   // (num_chunks, or one) × num_clusters × num_dimensions
    std::unique_ptr<float[]> tile_;         // serial path: one distance tile
    std::vector<std::vector<float>> thread_tiles_;           // parallel path: one tile per thread
    std::vector<std::vector<std::uint32_t>> thread_counts_;  // parallel path: counts per thread
};

}  // namespace sorvane::centrofit
