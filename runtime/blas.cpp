#include "blas.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <sched.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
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
    long pins = 0;   // scopes pinned across the process
    int saved = -1;  // the caller's setting while pins > 0
    // OpenBLAS's setting and its products take locks of their own: a fork
    // while another thread holds one would leave the child's copy locked, and
    // the child's next product or setting would wait for it forever. So a
    // fork waits until no thread of ours is setting or inside a routine, and
    // no thread starts to while it runs. At exit the same gate closes for
    // good before the library's destructors run.
    std::atomic<int> setting{0};
    std::atomic<int> calls{0};
    std::atomic<bool> forking{false};
    std::atomic<bool> exiting{false};
    pthread_key_t scope_key{};  // each thread's Scope, whichever module opened it
    bool has_key = false;

    static constexpr std::uint32_t kMagic = 0x50494e34;  // layout 4
};

namespace {

// Written once at import, with the interpreter lock held and no call of this
// module running; read by its calls afterwards.
Controls* g_controls = nullptr;
// Whether this thread, a worker of the pool, has set its own OpenBLAS
// setting to one thread (once: workers only ever run regions).
thread_local bool t_worker_pinned = false;
// Whether this thread runs a share of a region as one of its workers.
thread_local bool t_worker = false;

// OpenBLAS builds may prefix their exported names (SciPy's does).
constexpr const char* kLocal[] = {"openblas_set_num_threads_local", "scipy_openblas_set_num_threads_local",
                                  "scipy_openblas_set_num_threads_local64_"};
constexpr const char* kGlobal[][2] = {{"openblas_set_num_threads", "openblas_get_num_threads"},
                                      {"scipy_openblas_set_num_threads", "scipy_openblas_get_num_threads"},
                                      {"scipy_openblas_set_num_threads64_", "scipy_openblas_get_num_threads64_"}};

/// Once the process exits, a thread that would enter the library waits for
/// the end (a daemon thread's call, ended with the process).
[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

/// Counts the calling thread in `count` once no fork is under way (see
/// Controls). Sequentially consistent on both sides: this thread's count
/// and the forking thread's flag are each written, then the other read.
void enter(Controls& c, std::atomic<int>& count) {
    for (;;) {
        while (c.forking.load(std::memory_order_seq_cst) || c.exiting.load(std::memory_order_seq_cst)) {
            if (c.exiting.load(std::memory_order_seq_cst)) wait_for_the_end();
            ::sched_yield();
        }
        count.fetch_add(1, std::memory_order_seq_cst);
        if (!c.forking.load(std::memory_order_seq_cst) && !c.exiting.load(std::memory_order_seq_cst)) return;
        count.fetch_sub(1, std::memory_order_seq_cst);
    }
}

/// Waits until no thread of ours is setting or inside a routine; `flag`
/// keeps new ones out meanwhile.
void drain(Controls& c, std::atomic<bool>& flag) {
    flag.store(true, std::memory_order_seq_cst);
    while (c.setting.load(std::memory_order_seq_cst) != 0 || c.calls.load(std::memory_order_seq_cst) != 0)
        ::sched_yield();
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

Scope* scope_of(Controls& c) {
    return c.has_key ? static_cast<Scope*>(::pthread_getspecific(c.scope_key)) : nullptr;
}

void before_fork() {
    if (Controls* c = g_controls) drain(*c, c->forking);
}

/// Run by exit() before the libraries' destructors (registered after the
/// library was loaded): threads still inside calls, daemon threads among
/// them, leave the library and none enters it again.
void at_exit() {
    if (Controls* c = g_controls) drain(*c, c->exiting);
}

void after_fork_in_parent() {
    if (Controls* c = g_controls) c->forking.store(false, std::memory_order_release);
}

/// After fork the child has one thread, the forking one: the pins of the
/// parent's other threads are gone, and that thread's own call, where it
/// forked inside one, goes on with its pin. Where none is left the caller's
/// setting comes back. No lock of ours is held.
void after_fork_in_child() {
    Controls* c = g_controls;
    if (!c) return;
    new (&c->mutex) std::mutex;
    c->setting.store(0, std::memory_order_relaxed);
    c->calls.store(0, std::memory_order_relaxed);
    c->forking.store(false, std::memory_order_relaxed);
    const Scope* own = scope_of(*c);
    const long left = own && own->pinned.load(std::memory_order_relaxed) ? 1 : 0;
    if (c->pins > left && left == 0 && c->saved > 0) set(*c, c->saved);
    c->pins = left;
}

/// Sets OpenBLAS to one thread; returns the setting before. Under the mutex.
int pin_now(Controls& c) {
    return outside_fork(c, [&c] {
        if (c.set_local) return c.set_local(1);
        const int before = c.get_global();
        c.set_global(1);
        return before;
    });
}

/// Takes the pin of the calling thread's scope, where it has not been taken
/// yet, and a worker's own setting.
void take(Controls& c) {
    if (Scope* s = scope_of(c); s && !s->pinned.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!s->pinned.load(std::memory_order_relaxed)) {
            if (c.pins++ == 0) c.saved = pin_now(c);
            s->pinned.store(true, std::memory_order_release);
        }
    }
    // Where the control is truly per-thread, each worker needs its own; where
    // it is process-wide, the scope's pin covers it already.
    if (t_worker && !t_worker_pinned && c.set_local) {
        t_worker_pinned = true;
        outside_fork(c, [&c] { c.set_local(1); });
    }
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
    made->has_key = ::pthread_key_create(&made->scope_key, nullptr) == 0;
    g_controls = made;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    std::atexit(at_exit);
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
    if (!c || scope_of(*c)) return;
    held_ = c;
    if (c->has_key) {
        ::pthread_setspecific(c->scope_key, &scope_);
        return;
    }
    // No key for scopes (the process has used up its thread keys): every
    // pin is taken at once, as no routine could find its call's.
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->pins++ == 0) c->saved = pin_now(*c);
    scope_.pinned.store(true, std::memory_order_relaxed);
}

Pin::~Pin() {
    if (!held_) return;
    if (held_->has_key) ::pthread_setspecific(held_->scope_key, nullptr);
    if (!scope_.pinned.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(held_->mutex);
    if (--held_->pins == 0 && held_->saved > 0) set(*held_, held_->saved);
}

void Pin::now() const noexcept {
    if (Controls* c = g_controls) take(*c);
}

Scope* scope() noexcept {
    Controls* c = g_controls;
    return c ? scope_of(*c) : nullptr;
}

Follow::Follow(Scope* scope, bool worker) noexcept {
    t_worker = worker;
    Controls* c = g_controls;
    if (!c || !c->has_key) return;
    held_ = c;
    outer_ = ::pthread_getspecific(c->scope_key);
    ::pthread_setspecific(c->scope_key, scope);
}

Follow::~Follow() {
    if (held_) ::pthread_setspecific(held_->scope_key, outer_);
}

InBlas::InBlas() noexcept : held_(g_controls) {
    if (!held_) return;
    take(*held_);
    enter(*held_, held_->calls);
}

InBlas::~InBlas() {
    if (held_) held_->calls.fetch_sub(1, std::memory_order_release);
}

}  // namespace sorvane::rt::blas
