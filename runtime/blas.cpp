#include "blas.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <new>

namespace sorvane::rt::blas {

using SetLocal = int (*)(int);
using SetGlobal = void (*)(int);
using GetGlobal = int (*)();

struct Controls {
    // Modules take another module's controls only when these match, so a
    // change of this layout can never be misread.
    std::uint32_t magic = kMagic;
    std::uint32_t size = sizeof(Controls);
    SetLocal set_local = nullptr;
    SetGlobal set_global = nullptr;
    GetGlobal get_global = nullptr;
    std::mutex mutex;
    long pins = 0;   // pins held across the process
    int saved = -1;  // the caller's setting while pins > 0

    static constexpr std::uint32_t kMagic = 0x50494e31;  // layout 1
};

namespace {

// Written once at import, with the interpreter lock held and no call of this
// module running; read by its calls afterwards.
Controls* g_controls = nullptr;
// Pins this thread holds in this module's calls and regions.
thread_local int t_depth = 0;

// OpenBLAS builds may prefix their exported names (SciPy's does).
constexpr const char* kLocal[] = {"openblas_set_num_threads_local", "scipy_openblas_set_num_threads_local",
                                  "scipy_openblas_set_num_threads_local64_"};
constexpr const char* kGlobal[][2] = {{"openblas_set_num_threads", "openblas_get_num_threads"},
                                      {"scipy_openblas_set_num_threads", "scipy_openblas_get_num_threads"},
                                      {"scipy_openblas_set_num_threads64_", "scipy_openblas_get_num_threads64_"}};

void set(const Controls& c, int threads) {
    if (c.set_local)
        c.set_local(threads);
    else
        c.set_global(threads);
}

}  // namespace

Controls* locate(const void* function) noexcept {
    if (g_controls || !function) return nullptr;
    Dl_info info{};
    if (!dladdr(function, &info) || !info.dli_fname) return nullptr;
    // Already loaded, so this only takes a handle; a handle's look-ups also
    // search the libraries it depends on. It stays open for the process.
    void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return nullptr;
    Controls found;
    for (const char* name : kLocal)
        if (void* p = dlsym(library, name)) {
            found.set_local = reinterpret_cast<SetLocal>(p);
            break;
        }
    if (!found.set_local)
        for (const auto& pair : kGlobal) {
            void* set = dlsym(library, pair[0]);
            void* get = dlsym(library, pair[1]);
            if (set && get) {
                found.set_global = reinterpret_cast<SetGlobal>(set);
                found.get_global = reinterpret_cast<GetGlobal>(get);
                break;
            }
        }
    if (!found.set_local && !found.set_global) {
        dlclose(library);
        return nullptr;
    }
    // Lives as long as the process: calls of any module may hold it.
    Controls* made = new (std::nothrow) Controls;
    if (!made) return nullptr;
    made->set_local = found.set_local;
    made->set_global = found.set_global;
    made->get_global = found.get_global;
    g_controls = made;
    return made;
}

bool adopt(Controls* controls) noexcept {
    if (g_controls) return true;
    if (!controls || controls->magic != Controls::kMagic || controls->size != sizeof(Controls)) return false;
    g_controls = controls;
    return true;
}

bool located() noexcept { return g_controls != nullptr; }

Pin::Pin() noexcept {
    Controls* c = g_controls;
    if (!c) return;
    held_ = c;
    if (t_depth++ > 0) return;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->pins++ == 0) {
        if (c->set_local) {
            c->saved = c->set_local(1);
        } else {
            c->saved = c->get_global();
            c->set_global(1);
        }
    }
}

Pin::~Pin() {
    if (!held_) return;
    if (--t_depth > 0) return;
    std::lock_guard<std::mutex> lock(held_->mutex);
    if (--held_->pins == 0 && held_->saved > 0) set(*held_, held_->saved);
}

void pin_thread() noexcept {
    if (g_controls && g_controls->set_local) g_controls->set_local(1);
}

}  // namespace sorvane::rt::blas
