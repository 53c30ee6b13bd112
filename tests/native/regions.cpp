// Regions of the runtime's pool as kernels run them, outside the interpreter.
// One case a run, named by the first argument; the program prints what it saw
// and exits 0, or hangs (the test's timeout) where a region waits for ever.
//
//   throw-before-barrier T   one share of a region of T threads fails before
//                            the barrier the others wait at
//   nested-barrier T         a region started inside a share of a region of T
//                            threads meets at barriers of its own
//   calls-at-once THREADS N  THREADS threads each run N regions with
//                            barriers, as calls at once do (for the race
//                            detector)
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/region.hpp"

namespace rt = sorvane::rt;

namespace {

int throw_before_barrier(unsigned T) {
    std::atomic<unsigned> passed{0};
    unsigned granted = 0;
    try {
        const rt::CallTeam call;
        rt::region(T, [&](std::uint64_t thread, std::uint64_t g) {
            if (thread == 0) granted = static_cast<unsigned>(g);
            if (thread == g - 1 && g > 1) throw std::runtime_error("share failed");
            rt::barrier();
            rt::barrier();
            passed.fetch_add(1);
        }, rt::Fit::requested);
    } catch (const std::runtime_error& e) {
        std::printf("granted %u, passed %u, raised %s\n", granted, passed.load(), e.what());
        return 0;
    }
    std::printf("granted %u, passed %u, raised nothing\n", granted, passed.load());
    return 0;
}

int nested_barrier(unsigned T) {
    std::atomic<unsigned> inner_runs{0}, outer_passed{0};
    const rt::CallTeam call;
    rt::region(T, [&](std::uint64_t thread, std::uint64_t) {
        if (thread == 0) {
            // Alone, as a call made from a signal handler here would run.
            rt::region(T, [&](std::uint64_t, std::uint64_t g) {
                rt::barrier();
                inner_runs.fetch_add(static_cast<unsigned>(g));
            });
        }
        rt::barrier();
        outer_passed.fetch_add(1);
    }, rt::Fit::requested);
    std::printf("inner threads %u, outer passed %u\n", inner_runs.load(), outer_passed.load());
    return 0;
}

int calls_at_once(unsigned threads, unsigned regions) {
    std::vector<std::thread> callers;
    std::atomic<std::uint64_t> total{0};
    for (unsigned c = 0; c < threads; ++c)
        callers.emplace_back([&, c] {
            for (unsigned r = 0; r < regions; ++r) {
                const rt::CallTeam call;  // each region a call of its own, deciding its team
                std::vector<std::uint64_t> sums(8, 0);
                rt::region(8, [&](std::uint64_t thread, std::uint64_t granted) {
                    for (std::uint64_t s = thread; s < 8; s += granted) sums[s] = s + r + c;
                    rt::barrier();
                });
                std::uint64_t all = 0;
                for (std::uint64_t v : sums) all += v;
                total.fetch_add(all);
            }
        });
    for (std::thread& t : callers) t.join();
    std::uint64_t expected = 0;
    for (unsigned c = 0; c < threads; ++c)
        for (unsigned r = 0; r < regions; ++r) expected += 28 + 8ull * (r + c);
    std::printf("%s\n", total.load() == expected ? "sums right" : "sums wrong");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const unsigned a = static_cast<unsigned>(std::atoi(argv[2]));
    if (std::strcmp(argv[1], "throw-before-barrier") == 0) return throw_before_barrier(a);
    if (std::strcmp(argv[1], "nested-barrier") == 0) return nested_barrier(a);
    if (std::strcmp(argv[1], "calls-at-once") == 0 && argc == 4)
        return calls_at_once(a, static_cast<unsigned>(std::atoi(argv[3])));
    return 2;
}
