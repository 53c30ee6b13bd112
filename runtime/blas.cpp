#include "blas.hpp"

#include <dlfcn.h>

#include <mutex>

namespace sorvane::rt::blas {

namespace {

using SetLocal = int (*)(int);
using SetGlobal = void (*)(int);
using GetGlobal = int (*)();

// Written once at import, with the interpreter lock held and no region
// running; read by regions afterwards.
SetLocal g_set_local = nullptr;
SetGlobal g_set_global = nullptr;
GetGlobal g_get_global = nullptr;

// OpenBLAS builds may prefix their exported names (SciPy's does).
constexpr const char* kLocal[] = {"openblas_set_num_threads_local", "scipy_openblas_set_num_threads_local",
                                  "scipy_openblas_set_num_threads_local64_"};
constexpr const char* kGlobal[][2] = {{"openblas_set_num_threads", "openblas_get_num_threads"},
                                      {"scipy_openblas_set_num_threads", "scipy_openblas_get_num_threads"},
                                      {"scipy_openblas_set_num_threads64_", "scipy_openblas_get_num_threads64_"}};

}  // namespace

void locate(const void* function) noexcept {
    if (located() || !function) return;
    Dl_info info{};
    if (!dladdr(function, &info) || !info.dli_fname) return;
    // Already loaded, so this only takes a handle; a handle's look-ups also
    // search the libraries it depends on. It stays open for the process.
    void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return;
    for (const char* name : kLocal)
        if (void* p = dlsym(library, name)) {
            g_set_local = reinterpret_cast<SetLocal>(p);
            return;
        }
    for (const auto& pair : kGlobal) {
        void* set = dlsym(library, pair[0]);
        void* get = dlsym(library, pair[1]);
        if (set && get) {
            g_set_global = reinterpret_cast<SetGlobal>(set);
            g_get_global = reinterpret_cast<GetGlobal>(get);
            return;
        }
    }
    dlclose(library);
}

bool located() noexcept { return g_set_local || g_set_global; }

namespace {
// Regions running at once (from several Python threads) share one saved
// setting: the first saves and pins, the last restores.
std::mutex g_mutex;
int g_regions = 0;
int g_saved = -1;
}  // namespace

RegionPin::RegionPin() noexcept {
    if (!located()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_regions++ == 0) {
        if (g_set_local) {
            g_saved = g_set_local(1);
        } else {
            g_saved = g_get_global();
            g_set_global(1);
        }
    }
    active_ = true;
}

RegionPin::~RegionPin() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_regions == 0 && g_saved > 0) {
        if (g_set_local)
            g_set_local(g_saved);
        else
            g_set_global(g_saved);
    }
}

void pin_thread() noexcept {
    if (g_set_local) g_set_local(1);
}

}  // namespace sorvane::rt::blas
