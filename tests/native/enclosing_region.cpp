// Calls back into Python from one thread of an OpenMP region of its own, as an
// extension that runs OpenMP regions and calls Python from them would: the
// callback's calls run inside that enclosing region, on a thread other than
// its thread 0.
#include <omp.h>

/// Runs `callback` in thread `which` of a region of `team` threads; returns
/// the thread number it ran on, or -1 where the region had fewer threads.
extern "C" int call_from_thread(int team, int which, void (*callback)()) {
    int ran_on = -1;
#pragma omp parallel num_threads(team)
    {
        if (omp_get_thread_num() == which) {
            callback();
            ran_on = which;
        }
    }
    return ran_on;
}
