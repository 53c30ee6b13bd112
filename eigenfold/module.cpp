// eigenfold: principal components of the centred and scaled count matrix by
// restarted Lanczos bidiagonalisation (irlba.hpp). Binds SciPy's sgesdd and
// coreops' norm, random numbers, work split and BLAS wrappers at import.
#include "../coreops/capi.hpp"
#include "../runtime/runtime.hpp"
#include "../runtime/scipy.hpp"
#include "irlba.hpp"

namespace sorvane::eigenfold {
namespace {

using rt::View;

rt::CFunction<rt::scipy::sgesdd> g_sgesdd;
rt::CFunction<coreops::capi::norm> g_norm;
rt::CFunction<coreops::capi::random_normal> g_random_normal;
rt::CFunction<coreops::capi::srand> g_srand;
rt::CFunction<coreops::capi::get_thread_offsets> g_thread_offsets;
rt::CFunction<coreops::capi::sgemm> g_sgemm;
rt::CFunction<coreops::capi::sgemv> g_sgemv;

/// What the kernels ask of the interpreter: the lock released around the
/// parallel work, and signal checks, at most every Ticks::kPeriod (each
/// retakes the lock, which a Python thread at work may hold for
/// milliseconds: at every Lanczos step that would be most of a call).
struct Host {
    mutable rt::Ticks ticks;
    void check_signals() const {
        if (!ticks.check_when_due() && ticks.error()) std::rethrow_exception(ticks.error());
    }
    void phase(Phase) const {}
    void pass_end(std::uint32_t) const {}
    template <class F>
    void unlocked(F&& f) const {
        rt::unlocked(std::forward<F>(f));
    }
    template <class F>
    void unlocked_if(bool release, F&& f) const {
        if (release)
            rt::unlocked(std::forward<F>(f));
        else
            f();
    }
};

struct Irlba {
    static constexpr const char* name = "irlba";
    static constexpr const char* args[] = {"data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec",
                                           "indices_rmatvec", "indptr_rmatvec", "num_cells", "num_genes", "k",
                                           "subspace_size", "tolerance", "max_iterations", "seed", "match_parallel",
                                           "is_csr", "num_threads", "chunk_size", "PCs"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static bool run(View<const float> data_matvec, View<const I> indices_matvec, View<const I> indptr_matvec,
                    View<const float> data_rmatvec, View<const I> indices_rmatvec, View<const I> indptr_rmatvec,
                    unsigned long long num_cells, unsigned int num_genes, unsigned int k, unsigned int subspace_size,
                    float tolerance, unsigned int max_iterations, unsigned long long seed, bool match_parallel,
                    bool is_csr, rt::Threads<rt::one_or_more> num_threads, unsigned long long chunk_size,
                    View<float, 2> PCs) {
        const Options options{num_cells,      num_genes,      k,       subspace_size,
                              tolerance,      max_iterations, seed,    match_parallel,
                              is_csr,         static_cast<std::uint32_t>(num_threads.team()), chunk_size};
        const Services<I> services{g_sgemm.get(),         g_sgemv.get(), g_sgesdd.get(),
                                   g_norm.get(),          g_random_normal.get(), g_srand.get(),
                                   g_thread_offsets.of<I>()};
        const Triple<I> matvec{data_matvec, indices_matvec, indptr_matvec};
        const Triple<I> rmatvec{data_rmatvec, indices_rmatvec, indptr_rmatvec};
        return irlba(services, Host{}, matvec, rmatvec, options, PCs);
    }
};

void setup(PyObject* module) {
    rt::import_capi(rt::scipy::lapack_module, g_sgesdd);
    rt::import_capi(rt::level_module("coreops").c_str(), g_norm, g_random_normal, g_srand, g_thread_offsets, g_sgemm,
                    g_sgemv);
    rt::add_functions(module, {&rt::declare<Irlba>()});
}

const rt::ModuleSpec spec = {"eigenfold", {}, setup};

}  // namespace
}  // namespace sorvane::eigenfold

SORVANE_MODULE(eigenfold, sorvane::eigenfold::spec)
