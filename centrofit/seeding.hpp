// The initial centroids: distinct random cells, or k-means|| (scalable
// k-means++). k-means|| has one implementation for both paths: its loops run
// over S shares, S = 1 in the calling thread on the serial path and S = T in
// parallel regions on the other. Every decision that involves more than one
// cell (merging the drawn cells, the totals, the pass control, the weighted
// selection) is taken in the calling thread, and drawn cells are merged in
// share order over ascending cell ranges, so both paths and every T choose the
// same centroids. Nothing here touches the interpreter; `Host` supplies the
// signal check and the release of the interpreter lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "kernels.hpp"
#include "lloyd.hpp"
#include "squared_row_norms.hpp"

namespace sorvane::centrofit {

/// Copies row `from` of X into row `to` of `centroids`; a move, so that
/// centroids that overlap X cannot make the copy undefined.
inline void copy_row(const Cells& p, float* centroids, std::uint64_t to, std::uint64_t from) {
    std::memmove(centroids + to * p.num_dimensions, p.row(from), sizeof(float) * p.num_dimensions);
}

/// num_clusters distinct cells drawn uniformly from the stream srand(seed),
/// copied in the order drawn. Redraws of taken cells use up draws. The caller
/// keeps num_clusters ≤ num_cells, so the draws end.
inline void random_init(const Cells& p, const Kernels& k, float* centroids, std::uint64_t seed) {
    unsigned long long state = k.srand(seed);
    const std::uint64_t words = p.num_cells / 64 + (p.num_cells % 64 != 0);
    if (words == 0) throw std::invalid_argument(rt::msg::null_array);
    std::vector<std::uint64_t> taken(words, 0);
    const auto n = static_cast<std::uint32_t>(p.num_cells);
    for (std::uint32_t count = 0; count < p.num_clusters; ++count) {
        std::uint32_t b;
        do b = k.randint(n, &state);
        while ((taken[b >> 6] >> (b & 63)) & 1);
        taken[b >> 6] |= std::uint64_t{1} << (b & 63);
        copy_row(p, centroids, count, b);
    }
}

/// The smallest non-zero uniform of coreops' random_uniform (a 32-bit draw
/// times 2^-32): a draw product below it is reached only by a uniform of
/// exactly 0, as a product of 0 is.
inline constexpr float smallest_uniform = 0x1p-32f;

/// A float count for a reserve, with NaN and negatives as 0 and no more than
/// `cap`: reserves are hints, so a huge oversampling factor cannot make one
/// fail.
inline std::size_t reserve_count(float x, std::size_t cap) {
    if (!(x > 0.0f)) return 0;
    if (!(x < static_cast<float>(cap))) return cap;
    return static_cast<std::size_t>(x);
}

/// The number of distinct rows of X, counting no further than `limit`. Rows
/// are equal when their values are (−0 and +0 alike; NaNs by their bits).
inline std::uint64_t distinct_rows(const Cells& p, std::uint64_t limit) {
    const std::uint32_t d = p.num_dimensions;
    const auto key = [](float x) { return x == 0.0f ? std::uint32_t{0} : std::bit_cast<std::uint32_t>(x); };
    const auto hash = [&](std::uint64_t i) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::uint32_t j = 0; j < d; ++j) h = (h ^ key(p.row(i)[j])) * 0x100000001b3ull;
        return static_cast<std::size_t>(h);
    };
    const auto equal = [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint32_t j = 0; j < d; ++j)
            if (key(p.row(a)[j]) != key(p.row(b)[j])) return false;
        return true;
    };
    std::unordered_set<std::uint64_t, decltype(hash), decltype(equal)> seen(16, hash, equal);
    for (std::uint64_t i = 0; i < p.num_cells && seen.size() < limit; ++i) seen.insert(i);
    return seen.size();
}

/// k-means|| over S shares (see the file comment). `min_distances` (num_cells)
/// is working storage. Host gives poll() (the signal check) and unlocked(f).
template <class Host>
class Barbar {
public:
    /// `all_same`: every row of X is the same (values compared exactly).
    Barbar(const Cells& p, const Kernels& k, Host& host, float* centroids, float* min_distances,
           std::uint32_t num_init_iterations, std::uint64_t seed, float oversampling_factor, bool parallel,
           std::uint64_t T, bool all_same)
        : p_(p), k_(k), host_(host), centroids_(centroids), min_d_(min_distances),
          iterations_(num_init_iterations), seed_(seed), parallel_(parallel), S_(parallel ? T : 1),
          all_same_(all_same) {
        samples_per_pass_ = static_cast<float>(p.num_clusters) * oversampling_factor;
    }

    void run() {
        if (first_centre()) {
            oversample();
        } else {
            nearest_.assign(p_.num_cells, 0);
            settle();
        }
        reduce();
    }

private:
    // ------------------------------------------------------------ how loops run

    /// body(share) for shares 0 … S − 1: in the calling thread, or in one
    /// region with the lock released; a loop of `work` entries worth one
    /// thread runs its shares in the calling thread.
    template <class F>
    void shares(std::uint64_t work, F&& body) {
        if (!parallel_) {
            body(std::uint64_t{0});
            return;
        }
        host_.unlocked([&] { rt::run_shares(S_, body, rt::worth(work, rt::kStreamGrain)); });
    }
    /// body(begin, end) over static blocks of n items, for loops whose results
    /// do not depend on how they are cut.
    template <class F>
    void blocks(std::size_t n, std::uint64_t work, F&& body) {
        shares(work, [&](std::uint64_t share) {
            const rt::Range r = rt::static_block(n, S_, share);
            if (r.begin < r.end) body(r.begin, r.end);
        });
    }

    // ------------------------------------------------------------ phases

    /// The first centre and every cell's distance to it; returns whether the
    /// total distance is above 0, so that cells can be drawn. A total of 0
    /// with rows that differ comes from squares below float32's range (rows
    /// that differ far below their magnitude): no draw can tell them apart.
    bool first_centre() {
        unsigned long long state = k_.srand(seed_ - 1);
        const std::uint32_t first = k_.randint(static_cast<std::uint32_t>(p_.num_cells), &state);
        if (p_.num_cells == 0) throw std::invalid_argument(rt::msg::null_array);
        candidates_.reserve(reserve_count(static_cast<float>(iterations_) * 1.25f * samples_per_pass_, p_.num_cells) + 1);
        candidates_.push_back(first);
        squared_norms_.reset(new float[p_.num_cells]);
        const float* centre = p_.row(first);
        blocks(p_.num_cells, 2 * p_.num_cells * p_.num_dimensions, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                min_d_[j] = squared_distance(p_.row(j), centre, p_.num_dimensions);
                squared_norms_[j] = squared_norm(p_.row(j), p_.num_dimensions);
            }
        });
        float total = 0.0f;
        for (std::uint64_t j = 0; j < p_.num_cells; ++j) total += min_d_[j];
        if (!(total > 0.0f) && all_same_) throw std::invalid_argument(rt::msg::same_loadings);
        set_total(total);
        return total > 0.0f;
    }

    void set_total(float total) {
        total_ = total;
        sampling_factor_ = samples_per_pass_ / total;
    }

    /// Whether a cell already is a candidate: before the list of nearest
    /// candidates exists only the first centre is; after, a candidate is its
    /// own nearest.
    bool is_candidate(std::uint32_t cell) const {
        return nearest_.empty() ? cell == candidates_[0] : candidates_[nearest_[cell]] == cell;
    }

    /// Sampling pass `pass` (from 1): every cell draws from its own stream and
    /// is drawn when u ≤ sampling_factor × its distance. Appends the drawn cells
    /// to the candidates in cell order and returns how many there were. Notes
    /// whether any cell had a draw product that a non-zero uniform can reach.
    std::size_t sample(std::uint32_t pass) {
        if (lists_.empty()) lists_.resize(S_);
        std::vector<char> positive(S_, 0);
        // A cell's draw: a stream seeded, one uniform, some ten entries' work.
        shares(10 * p_.num_cells, [&](std::uint64_t share) {
            std::vector<std::uint32_t>& list = lists_[share];
            list.clear();
            if (pass == 1) list.reserve(reserve_count(1.25f * samples_per_pass_ / static_cast<float>(S_), p_.num_cells));
            const rt::Range r = rt::proportional_block(p_.num_cells, S_, share);
            bool any = false;
            for (std::size_t j = r.begin; j < r.end; ++j) {
                const auto cell = static_cast<std::uint32_t>(j);
                // Passes 1 and 2 share a stream; later passes step the multiplier.
                const std::uint64_t stream =
                    pass == 1 ? seed_ + cell : seed_ + static_cast<std::uint32_t>((pass - 1) * cell);
                unsigned long long state = k_.srand(stream);
                const float u = k_.random_uniform(&state);
                const float product = sampling_factor_ * min_d_[j];
                any |= product >= smallest_uniform;
                // A candidate drawn again (a uniform of 0, or a rounding residue
                // above 0) is skipped: the list then never holds more than the
                // cells, and "every cell is a candidate" is a count.
                if (u <= product && !is_candidate(cell)) {
                    list.push_back(cell);
                    min_d_[j] = 0.0f;
                }
            }
            positive[share] = any;
        });
        any_positive_ = std::find(positive.begin(), positive.end(), 1) != positive.end();
        const std::size_t before = candidates_.size();
        for (const auto& list : lists_) candidates_.insert(candidates_.end(), list.begin(), list.end());
        if (!nearest_.empty())
            for (std::size_t c = before; c < candidates_.size(); ++c) nearest_[candidates_[c]] = static_cast<std::uint32_t>(c);
        return candidates_.size() - before;
    }

    /// Brings the cells' nearest candidates and distances up to date with the
    /// candidates at [first_new_, count), chunk by chunk through one sgemm each.
    /// Returns whether the new total is above 0, so that sampling can go on.
    bool update_distances() {
        const std::size_t count = candidates_.size();
        const auto fresh = static_cast<std::uint32_t>(count - first_new_);
        const std::uint32_t d = p_.num_dimensions;
        new_rows_.resize(std::size_t{fresh} * d);
        new_norms_.resize(fresh);
        blocks(fresh, std::uint64_t{fresh} * d, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const std::uint32_t cell = candidates_[first_new_ + c];
                std::memcpy(new_rows_.data() + c * d, p_.row(cell), sizeof(float) * d);
                new_norms_[c] = squared_norms_[cell];
            }
        });
        if (blocks_.size() < S_) blocks_.resize(S_);
        const std::uint64_t rows = p_.tile_rows();
        shares(p_.num_cells * fresh * d, [&](std::uint64_t share) {
            const rt::Range r = rt::static_block(p_.num_chunks, S_, share);
            if (r.begin == r.end) return;
            std::vector<float>& block = blocks_[share];
            if (block.size() < rows * fresh) block.resize(rows * fresh);
            for (std::size_t c = r.begin; c < r.end; ++c) update_chunk(static_cast<std::uint32_t>(c), fresh, block.data());
        });
        set_total(lane_sum(chunk_totals_.data(), p_.num_chunks));
        first_new_ = count;
        return total_ > 0.0f;
    }

    void update_chunk(std::uint32_t c, std::uint32_t fresh, float* block) {
        const std::uint64_t start = p_.chunk_start(c);
        const std::uint32_t n = p_.chunk_cells(c), d = p_.num_dimensions;
        for (std::uint32_t i = 0; i < n; ++i) std::memcpy(block + std::size_t{i} * fresh, new_norms_.data(), sizeof(float) * fresh);
        k_.sgemm('T', 'N', static_cast<int>(fresh), static_cast<int>(n), static_cast<int>(d), -2.0f, new_rows_.data(),
                 static_cast<int>(d), p_.row(start), static_cast<int>(d), 1.0f, block, static_cast<int>(fresh));
        float total = 0.0f;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t j = start + i;
            // The kept distance goes through the norm and back, as the new ones do.
            float v = min_d_[j] - squared_norms_[j];
            scan_row(block + std::size_t{i} * fresh, fresh, v, nearest_[j], static_cast<std::uint32_t>(first_new_));
            min_d_[j] = v + squared_norms_[j];
            total += min_d_[j];
        }
        chunk_totals_[c] = total;
    }

    /// The oversampling passes. They end after pass num_init_iterations (pass
    /// 2 when that is lower: passes 1 and 2 share their streams), or sooner
    /// when every cell is a candidate, when no cell can be drawn any more, or
    /// when the total distance is not above 0. That last comes only from
    /// rounding, when every cell lies on or within a rounding residue of a
    /// candidate: a negative total would turn the sampling factor negative,
    /// and residues below 0 would then be drawn in every pass.
    void oversample() {
        sample(1);
        nearest_.assign(p_.num_cells, 0);
        for (std::size_t c = 1; c < candidates_.size(); ++c) nearest_[candidates_[c]] = static_cast<std::uint32_t>(c);
        chunk_totals_.assign(p_.num_chunks, 0.0f);
        first_new_ = 1;
        if (candidates_.size() > first_new_ && !update_distances()) return settle();
        for (std::uint32_t pass = 2;; ++pass) {
            const std::size_t drew = sample(pass);
            host_.poll();
            if (candidates_.size() == p_.num_cells) return;
            // The pass count ends the passes, also with fewer candidates than
            // clusters: cell 0 draws from one stream in every pass, and a
            // tiny oversampling factor may draw nothing for ever.
            if (pass >= iterations_) return settle();
            // Nothing drawn and no draw product that a non-zero uniform reaches
            // (a tiny oversampling factor makes them all smaller): without a
            // draw the distances and the sampling factor stay as they are, so
            // only a uniform of exactly 0 could ever draw again.
            if (drew == 0 && !any_positive_) return settle();
            if (drew != 0 && !update_distances()) return settle();
        }
    }

    /// Ends an oversampling that can draw no more, or ended by the pass count.
    /// Enough candidates are reduced as usual; with too few, every remaining
    /// cell becomes a candidate of its own, in cell order, as if a last pass
    /// had drawn them all, and the reduction picks among all. (The driver has
    /// made sure that the cells have at least num_clusters distinct rows.)
    void settle() {
        if (candidates_.size() >= p_.num_clusters) return;
        std::vector<char> taken(p_.num_cells, 0);
        for (const std::uint32_t c : candidates_) taken[c] = 1;
        for (std::uint64_t j = 0; j < p_.num_cells; ++j) {
            if (taken[j]) continue;
            nearest_[j] = static_cast<std::uint32_t>(candidates_.size());
            candidates_.push_back(static_cast<std::uint32_t>(j));
        }
    }

    /// Weights the candidates by the cells nearest to each and picks the
    /// centroids by weighted k-means++ from the stream srand(seed − 2).
    void reduce() {
        const std::size_t count = candidates_.size();
        if (p_.num_clusters == 0) throw std::invalid_argument(rt::msg::null_array);
        std::vector<std::uint32_t> weights(count, 0);
        count_weights(weights);
        unsigned long long state = k_.srand(seed_ - 2);
        std::size_t chosen = k_.randint(static_cast<std::uint32_t>(count), &state);
        copy_row(p_, centroids_, 0, candidates_[chosen]);
        if (p_.num_clusters == 1) return;
        // The weighted distances have an array of their own: a candidate drawn
        // twice makes count exceed the cells.
        std::vector<float> weighted(count);
        lower(weights, weighted, candidates_[chosen], true);
        float total = lane_sum(weighted.data(), count);
        for (std::uint32_t i = 1; i < p_.num_clusters; ++i) {
            const float inv = 1.0f / total;
            float u = k_.random_uniform(&state);
            std::size_t c = 0;
            for (;; ++c) {
                u = u - inv * weighted[c];
                if (u < 0.0f || c == count - 1) break;
            }
            weighted[c] = 0.0f;
            copy_row(p_, centroids_, i, candidates_[c]);
            if (i == p_.num_clusters - 1) return;
            lower(weights, weighted, candidates_[c], false);
            total = lane_sum(weighted.data(), count);
        }
    }

    /// candidate_weights: S blocks of ⌈num_cells / S⌉ cells; the last share
    /// counts straight into `weights`, the others into arrays of their own that
    /// are then added in share order.
    void count_weights(std::vector<std::uint32_t>& weights) {
        const std::uint64_t n = p_.num_cells;
        const std::uint64_t b = n / S_ + (n % S_ != 0);
        const std::size_t count = weights.size();
        std::vector<std::vector<std::uint32_t>> own(S_ - 1);
        shares(n + (S_ - 1) * count, [&](std::uint64_t share) {
            const std::uint64_t begin = std::min(n, share * b);
            const std::uint64_t end = share + 1 == S_ ? n : std::min(n, begin + b);
            std::uint32_t* into = weights.data();
            if (share + 1 != S_) {
                own[share].assign(count, 0);
                into = own[share].data();
            }
            for (std::uint64_t j = begin; j < end; ++j) ++into[nearest_[j]];
        });
        for (const auto& o : own)
            for (std::size_t c = 0; c < count; ++c) weights[c] += o[c];
    }

    /// weighted[c] = weight × squared distance to cell `centre`, or the smaller
    /// of that and weighted[c] when not `first`.
    void lower(const std::vector<std::uint32_t>& weights, std::vector<float>& weighted, std::uint32_t centre,
               bool first) {
        const float* x = p_.row(centre);
        blocks(weighted.size(), weighted.size() * p_.num_dimensions, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const float f = static_cast<float>(weights[c]) * squared_distance(p_.row(candidates_[c]), x, p_.num_dimensions);
                if (first || f < weighted[c]) weighted[c] = f;
            }
        });
    }

    const Cells& p_;
    const Kernels& k_;
    Host& host_;
    float* centroids_;
    float* min_d_;
    std::uint32_t iterations_;
    std::uint64_t seed_;
    bool parallel_;
    std::uint64_t S_;
    float samples_per_pass_ = 0.0f;
    float total_ = 0.0f;
    float sampling_factor_ = 0.0f;
    bool any_positive_ = false;
    bool all_same_;

    std::unique_ptr<float[]> squared_norms_;
    std::vector<std::uint32_t> candidates_;
    std::vector<std::uint32_t> nearest_;
    std::vector<float> chunk_totals_;
    std::size_t first_new_ = 1;
    std::vector<std::vector<std::uint32_t>> lists_;  // per share: cells drawn in the pass
    std::vector<std::vector<float>> blocks_;         // per share: distance block of a chunk
    std::vector<float> new_rows_, new_norms_;
};

}  // namespace sorvane::centrofit
