// scalefit: TMM normalisation factors of the samples of a dense samples × genes
// count matrix, scaled to geometric mean 1 and multiplied by the library sizes.
// It binds no other module.
#include <cstdint>
#include <limits>
#include <vector>

#include "../runtime/runtime.hpp"
#include "tmm.hpp"

namespace sorvane::scalefit {
namespace {

using rt::View;

/// Library sizes: 64-bit integers and floats.
using LibraryTypes = rt::Types<long long, unsigned long long, float, double>;

constexpr double kFloatMax = std::numeric_limits<float>::max();

struct CalcScalefit {
    static constexpr const char* name = "calc_scalefit";
    static constexpr const char* args[] = {"X",          "logratio_trim", "sum_trim",     "A_cutoff",
                                           "ref_sample", "scalefit",      "library_size", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, LibraryTypes>;

    // `library_size` is only read, yet bound writable: callers rely on a
    // read-only array being refused.
    template <class C, class L>
    static void run(View<const C, 2> X, float logratio_trim, float sum_trim, float A_cutoff, unsigned int ref_sample,
                    View<float> scalefit, View<L> library_size, rt::Threads<rt::clamped_team> num_threads) {
        // Sample and gene loops count in 32 bits: the low 32 bits of each extent.
        const auto num_samples = static_cast<std::uint32_t>(X.rows());
        const auto num_genes = static_cast<std::uint32_t>(X.cols());
        if (num_samples == 0 || num_genes == 0) rt::raise(PyExc_ValueError, "%s", rt::msg::null_array);
        // The reference row, L_ref and one factor and library size per sample
        // are read or written before anything else: refuse what would overrun.
        if (ref_sample >= num_samples)
            rt::raise(PyExc_ValueError, rt::msg::value_outside, "ref_sample",
                      static_cast<unsigned long long>(ref_sample), 0ULL,
                      static_cast<unsigned long long>(num_samples - 1));
        rt::require_length("scalefit", scalefit.size(), num_samples);
        rt::require_length("library_size", library_size.size(), num_samples);
        // Factors are written while other samples' counts are still read, and
        // the scaling reads the library sizes after every factor is written.
        rt::require_apart({rt::extent("scalefit", scalefit, num_samples)},
                          {rt::extent("X", X, num_samples), rt::extent("library_size", library_size, num_samples)});

        Problem<C, L> p{X.data,      X.cols(),      num_samples,  num_genes, ref_sample, library_size.data,
                        scalefit.data, logratio_trim, sum_trim, A_cutoff};
        std::vector<float> inverse_relative_library_size(num_samples), log_normalized_X_ref(num_genes);
        std::vector<float> exponent(num_samples);
        std::vector<std::uint32_t> bad(num_samples);
        p.exponent = exponent.data();
        p.bad = bad.data();
        // Library sizes that are not positive and finite, and counts outside
        // the contract (negative, ±inf, a float64 beyond float32; a NaN count
        // is a zero), would give NaN, infinite or meaningless factors:
        // refused, the library sizes and the reference row before any sample,
        // the samples' counts after their factors (the pass that reads them).
        prepare(p, inverse_relative_library_size.data(), log_normalized_X_ref.data());
        num_threads.run(num_samples, [&](std::uint64_t T) { all_factors(p, T); });
        refuse_bad_counts(p);
        if (const Overflow o = scale(p); o.sample != kNoGene)
            throw rt::entry_outside("scalefit", o.sample, o.value, 0.0, kFloatMax);
    }
};

void setup(PyObject* module) { rt::add_functions(module, {&rt::declare<CalcScalefit>()}); }

const rt::ModuleSpec spec = {"scalefit", {}, setup};

}  // namespace
}  // namespace sorvane::scalefit

SORVANE_MODULE(scalefit, sorvane::scalefit::spec)
