// The two paths of a neighbour search. The serial path runs both steps in
// the calling thread with the interpreter lock held, checking for signals at
// entry, after the nearest clusters and after every 128th block. The parallel
// path releases the lock once and runs each step as one region of T threads,
// each thread taking a contiguous static share of the chunks or blocks with
// scratch of its own; the threads poll after every 8th chunk and every 128th
// block, and a region's first failure is raised after it (the search does not
// start after a failed nearest-cluster region). Nothing here touches the
// interpreter; `Host` supplies poll() (the signal check), unlocked(f), and
// Signals, made with the lock held, whose poll() is a thread's poll point
// inside a region and says whether the team goes on.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "../centrofit/squared_row_norms.hpp"
#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "inputs.hpp"
#include "search.hpp"

namespace sorvane::nearfind {

template <class Host>
class Driver {
public:
    /// `p.centroid_norms` points at num_clusters floats to fill; Y, when not
    /// null, holds the queries whose norms go to `query_norms` (cross search).
    Driver(Problem& p, const Kernels& k, Host& host, const Outputs& o, float* centroid_norms, float* query_norms)
        : p_(p), k_(k), host_(host), o_(o), centroid_norms_(centroid_norms), query_norms_(query_norms) {}

    void serial() {
        host_.poll();
        check(1);
        centrofit::squared_row_norms(p_.centroids, p_.num_clusters, p_.d, centroid_norms_, 1);
        if (query_norms_) centrofit::squared_row_norms(p_.queries, p_.num_queries, p_.d, query_norms_, 1);
        require(std::uint64_t{p_.chunk_size} * p_.tile);
        const std::unique_ptr<float[]> tile(new float[p_.chunk_rows() * p_.tile]);
        for (std::uint32_t c = 0; c < p_.num_chunks; ++c) nearest_clusters_chunk(p_, k_, o_, c, tile.get());
        host_.poll();
        require(std::uint64_t{p_.block_size} * p_.num_clusters_searched);
        require(std::uint64_t{p_.block_size} * p_.d);
        require(std::uint64_t{p_.max_cluster_size} * p_.block_size);
        SearchScratch scratch;
        scratch.allocate(p_);
        try {
            for (std::uint32_t b = 0; b < p_.num_blocks; ++b) {
                search_block(p_, k_, o_, b, scratch);
                if (b % 128 == 127) host_.poll();
            }
        } catch (const ReferenceBeyond&) {
            refuse_reference(p_, o_);
        }
    }

    /// Runs with the lock released; T ≥ 1.
    void parallel(std::uint64_t T) {
        typename Host::Signals signals;  // made with the lock held
        host_.unlocked([&] {
            check(T);
            centrofit::squared_row_norms(p_.centroids, p_.num_clusters, p_.d, centroid_norms_,
                                         worth(T, std::uint64_t{p_.num_clusters} * p_.d));
            if (query_norms_)
                centrofit::squared_row_norms(p_.queries, p_.num_queries, p_.d, query_norms_,
                                             worth(T, p_.num_queries * p_.d));
            std::vector<std::unique_ptr<float[]>> thread_tiles(T);
            shares(T, p_.num_chunks, 8, signals, [&](std::uint64_t thread) {
                thread_tiles[thread].reset(new float[p_.chunk_rows() * p_.tile]);
            }, [&](std::uint64_t thread, std::uint32_t c) {
                nearest_clusters_chunk(p_, k_, o_, c, thread_tiles[thread].get());
            });
            thread_tiles.clear();
            std::vector<SearchScratch> thread_scratch(T);
            try {
                shares(T, p_.num_blocks, 128, signals,
                       [&](std::uint64_t thread) { thread_scratch[thread].allocate(p_); },
                       [&](std::uint64_t thread, std::uint32_t b) {
                           search_block(p_, k_, o_, b, thread_scratch[thread]);
                       });
            } catch (const ReferenceBeyond&) {
                refuse_reference(p_, o_);
            }
        });
    }

private:
    /// Checks the float inputs (T threads); where the rows of X are left to
    /// the search, gives it a flag per cluster and the bound.
    void check(std::uint64_t T) {
        if (!check_inputs(p_, T)) return;
        reference_checked_.reset(new std::atomic<std::uint8_t>[p_.num_clusters]());
        p_.reference_checked = reference_checked_.get();
        p_.reference_bound_bits = std::bit_cast<std::uint32_t>(coordinate_bound(p_.d));
    }

    /// The shares of a pass over `entries` values: at most T, and one where
    /// they are worth one thread, so that it runs in the calling thread.
    static std::uint64_t worth(std::uint64_t T, std::uint64_t entries) {
        return std::min(T, rt::worth(entries, rt::kStreamGrain));
    }

    /// The serial path's scratch counts, taken in 64 bits so that none wraps;
    /// one that is 0 raises as wrapping an empty array does.
    static void require(std::uint64_t count) {
        if (count == 0) throw rt::invalid("%s", rt::msg::null_array);
    }

    /// One region of at most T threads: thread t of the `granted` ones sizes
    /// its own scratch (setup(t)) and works the items of its static share in
    /// order (work(t, item)), polling after every item i with
    /// i mod every = every − 1. A thread whose work fails, or whose poll fails
    /// or reports the team stopped, takes no further items; the failure at the
    /// lowest item is raised after the region. Each thread records the items
    /// it has finished, so that in a child forked by a signal handler at
    /// thread 0's poll, thread 0 works the items the others left (an item
    /// gives the same output whichever thread works it).
    template <class Signals, class Setup, class Work>
    void shares(std::uint64_t T, std::uint32_t items, std::uint32_t every, Signals& signals, Setup&& setup,
                Work&& work) {
        rt::FirstError errors;
        const std::uint64_t team = std::min<std::uint64_t>(T, items);
        // One count per thread the region can be granted: no more than the
        // processors, read once for the call.
        const std::unique_ptr<std::atomic<std::uint32_t>[]> finished(
            new std::atomic<std::uint32_t>[rt::team_size(team)]());
        rt::polled_region(team, [&](std::uint64_t thread, std::uint64_t granted) {
            // Items [begin + from, end) of thread t's share, by thread `thread`.
            const auto items_of = [&](std::uint64_t t, std::uint32_t from) {
                const rt::Range share = rt::static_block(items, granted, t);
                std::uint64_t at = share.begin + from;
                try {
                    for (; at < share.end; ++at) {
                        work(thread, static_cast<std::uint32_t>(at));
                        finished[t].store(static_cast<std::uint32_t>(at + 1 - share.begin), std::memory_order_release);
                        if (at % every == every - 1 && !signals.poll()) return false;
                    }
                } catch (...) {
                    errors.record(at, std::current_exception());
                    return false;
                }
                return true;
            };
            const rt::Range own = rt::static_block(items, granted, thread);
            if (own.begin == own.end) return;
            try {
                setup(thread);
            } catch (...) {
                errors.record(own.begin, std::current_exception());
                return;
            }
            if (!items_of(thread, 0) || thread != 0 || !rt::orphaned()) return;
            for (std::uint64_t t = 1; t < granted; ++t)
                if (!items_of(t, finished[t].load(std::memory_order_acquire))) return;
        });
        errors.rethrow();
    }

    Problem& p_;
    const Kernels& k_;
    Host& host_;
    const Outputs& o_;
    float* centroid_norms_;
    float* query_norms_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> reference_checked_;
};

}  // namespace sorvane::nearfind
