#include "blas.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <sched.h>

#include <atomic>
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
    // OpenBLAS's setting and its products take locks of their own: a fork
    // while another thread holds one would leave the child's copy locked, and
    // the child's next product or setting would wait for it forever. So a
    // fork waits until no thread of ours is setting or inside a routine, and
    // no thread starts to while it runs.
    std::atomic<int> setting{0};
    std::atomic<int> calls{0};
    std::atomic<bool> forking{false};

    static constexpr std::uint32_t kMagic = 0x50494e33;  // layout 3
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

/// Counts the calling thread in `count` once no fork is under way (see
/// Controls).
void enter(Controls& c, std::atomic<int>& count) {
    for (;;) {
        while (c.forking.load(std::memory_order_acquire)) ::sched_yield();
        count.fetch_add(1, std::memory_order_acq_rel);
        if (!c.forking.load(std::memory_order_acquire)) return;
        count.fetch_sub(1, std::memory_order_acq_rel);
    }
}

/// f() between a fork's prepare and parent steps never (see Controls).
template <class F>
auto outside_fork(Controls& c, F&& f) {
    enter(c, c.setting);
    struct Done {
        Controls& c;
        ~Done() { c.setting.fetch_sub(1, std::memory_order_release); }
    } done{c};
    return f();
}

void set(Controls& c, int threads) {
    outside_fork(c, [&] {
        if (c.set_local)
            c.set_local(threads);
        else
            c.set_global(threads);
    });
}

void before_fork() {
    Controls* c = g_controls;
    if (!c) return;
    c->forking.store(true, std::memory_order_seq_cst);
    while (c->setting.load(std::memory_order_seq_cst) != 0 || c->calls.load(std::memory_order_seq_cst) != 0)
        ::sched_yield();
}

void after_fork_in_parent() {
    if (Controls* c = g_controls) c->forking.store(false, std::memory_order_release);
}

/// After fork the child has one thread and no call: a call that held the pin
/// in another thread of the parent is gone, so the caller's setting comes
/// back, and no lock of ours is held.
void after_fork_in_child() {
    Controls* c = g_controls;
    if (!c) return;
    new (&c->mutex) std::mutex;
    c->setting.store(0, std::memory_order_relaxed);
    c->calls.store(0, std::memory_order_relaxed);
    c->forking.store(false, std::memory_order_relaxed);
    if (c->pins > 0 && c->saved > 0) set(*c, c->saved);
    c->pins = 0;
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
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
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
        c->saved = outside_fork(*c, [c] {
            if (c->set_local) return c->set_local(1);
            const int before = c->get_global();
            c->set_global(1);
            return before;
        });
    }
}

Pin::~Pin() {
    if (!held_) return;
    if (--t_depth > 0) return;
    std::lock_guard<std::mutex> lock(held_->mutex);
    if (--held_->pins == 0 && held_->saved > 0) set(*held_, held_->saved);
}

InBlas::InBlas() noexcept : held_(g_controls) {
    if (held_) enter(*held_, held_->calls);
}

InBlas::~InBlas() {
    if (held_) held_->calls.fetch_sub(1, std::memory_order_release);
}

void pin_thread() noexcept {
    // Once per thread: a region's threads only ever run regions, and where the
    // control is process-wide the call's pin covers them already.
    thread_local bool pinned = false;
    Controls* c = g_controls;
    if (pinned || !c || !c->set_local) return;
    pinned = true;
    outside_fork(*c, [c] { c->set_local(1); });
}

}  // namespace sorvane::rt::blas
