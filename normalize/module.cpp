// normalize: per-cell normalisation of row- and column-major count matrices.
// Rows of a row-major matrix are split over threads by coreops'
// get_thread_offset, bound from its C-level API table at import.
#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

#include "../coreops/capi.hpp"
#include "../coreops/shares.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/messages.hpp"
#include "../runtime/runtime.hpp"
#include "columns.hpp"
#include "rows.hpp"

namespace sorvane::normalize {
namespace {

using rt::View;

using Threads = rt::Threads<rt::clamped_team>;

rt::CFunction<coreops::capi::get_thread_offset> g_thread_offset;

/// Cells are counted with 32-bit numbers.
unsigned int cell_count(unsigned long long num_cells) {
    constexpr unsigned long long most = std::numeric_limits<unsigned int>::max();
    if (num_cells > most) throw rt::value_outside("num_cells", num_cells, 0, most);
    return static_cast<unsigned int>(num_cells);
}

/// The pass flag, where it is read: a non-empty flag needs a byte per cell.
Flags flags_of(const View<char>& cellcheck_column, unsigned int num_cells, bool read) {
    if (!read || cellcheck_column.empty()) return {};
    rt::require_length("cellcheck_column", cellcheck_column.size(), num_cells);
    return {reinterpret_cast<const unsigned char*>(cellcheck_column.data)};
}

#define SORVANE_NORMALIZE_ARGS                                                                                  \
    "data", "indices", "indptr", "cellcheck_column", "normalized_data", "row_sums", "num_cells", "method_number", \
        "num_threads"

/// Are float32 values to be replaced by their outputs in place
/// (`normalized_data` starts at `data`'s first value, so each output lies over
/// its own value)? Every pass reads a value before its own position is written
/// and never after, so that is right; any other overlap is refused.
template <class V>
bool in_place(const View<const V>& data, const View<float>& normalized_data) {
    return std::is_same_v<V, float> && static_cast<const void*>(data.data) == normalized_data.data && data.size() != 0;
}

/// The outputs' written parts against each other and against what the passes
/// read, in argument order. In place normalized_data lies over the values it
/// replaces, and row_sums is checked against every value the passes read,
/// under data's name, also where the method does not write normalized_data.
void outputs_apart(bool in_place, const rt::Extent& normalized_data, const rt::Extent& row_sums,
                   const rt::Extent& data, const rt::Extent& offsets, const rt::Extent& cellcheck_column) {
    if (!in_place) {
        rt::require_apart({normalized_data, row_sums}, {data, offsets, cellcheck_column});
        return;
    }
    rt::require_apart({normalized_data}, {offsets, cellcheck_column});
    rt::require_apart({row_sums}, {data, offsets, cellcheck_column});
}

struct NormalizeCsr {
    static constexpr const char* name = "normalize_csr";
    static constexpr const char* args[] = {SORVANE_NORMALIZE_ARGS};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> /*indices: only selects the variant*/, View<const I> indptr,
                    View<char> cellcheck_column, View<float> normalized_data, View<unsigned long long> row_sums,
                    unsigned long long num_cells, unsigned int method_number, Threads num_threads) {
        const unsigned int n = cell_count(num_cells);
        const Method method = method_number == 0   ? Method::per_10000
                              : method_number == 1 ? Method::mean_depth
                              : method_number == 2 ? Method::rescaled
                                                   : Method::sums_only;
        // Everything the passes touch is checked before anything is written.
        // The offsets of exactly the n cells: a longer or shorter indptr is
        // most often a column-major triple, whose gene offsets would be read
        // as the cells' rows. So it is with no cells too.
        if (indptr.size() != std::size_t{n} + 1)
            throw rt::wrong_length_fix("indptr", indptr.size(), std::size_t{n} + 1, "num_cells", n,
                                       rt::msg::csr_offsets_fix);
        if (n == 0) return;
        rt::require_length("row_sums", row_sums.size(), n);
        const Flags flags = flags_of(cellcheck_column, n, method != Method::per_10000);
        const Reach reach = row_reach(indptr.data, n);
        const std::uint64_t furthest = reach.furthest;
        if (furthest > data.size()) {
            const std::size_t r = first_row_past(indptr.data, n, data.size());
            throw rt::outside("indptr", r + 1, indptr[r + 1], data.size() + 1);
        }
        if (method != Method::sums_only) rt::require_length("normalized_data", normalized_data.size(), furthest);
        // Every pass trusts the offsets checked here and reads the values of
        // rows while others are written: no output may be written over what
        // they read, nor over the other output; but the values may be
        // replaced in place.
        outputs_apart(in_place(data, normalized_data),
                      rt::extent("normalized_data", normalized_data, method != Method::sums_only ? furthest : 0),
                      rt::extent("row_sums", row_sums, n), rt::extent("data", data, furthest),
                      rt::extent("indptr", indptr), rt::extent("cellcheck_column", cellcheck_column, flags.bytes ? n : 0));

        // Rows that may share stored entries (offsets that go back into an
        // earlier row) would write one output from two threads, and in place
        // a row would read values that an earlier row has replaced. They run
        // on one thread, row after row, and in place from a copy of the
        // values: the result of a separate array, for every thread count.
        const bool shared = method != Method::sums_only && !reach.ordered;
        std::unique_ptr<V[]> copy;
        if (shared && in_place(data, normalized_data)) {
            copy = std::make_unique_for_overwrite<V[]>(furthest);
            std::copy(data.data, data.data + furthest, copy.get());
        }
        const Rows<V, I> rows{copy ? copy.get() : data.data, indptr.data, n, normalized_data.data, row_sums.data,
                              !shared};
        const std::uint64_t work = n + coreops::stored_entries(indptr.data, n, data.size());
        coreops::run_cut(shared ? Threads{1} : num_threads, n, work, [&](std::uint64_t T, bool) {
            normalize_rows(rows, flags, method, T, coreops::row_split(g_thread_offset, indptr));
        });
    }
};

struct NormalizeCsc {
    static constexpr const char* name = "normalize_csc";
    static constexpr const char* args[] = {SORVANE_NORMALIZE_ARGS};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> /*indptr: never read*/,
                    View<char> cellcheck_column, View<float> normalized_data, View<unsigned long long> row_sums,
                    unsigned long long num_cells, unsigned int method_number, Threads num_threads) {
        const unsigned int n = cell_count(num_cells);
        const Method method = method_number == 0   ? Method::per_10000
                              : method_number == 2 ? Method::rescaled
                                                   : Method::mean_depth;
        const std::size_t stored = data.size();
        rt::require_length("indices", indices.size(), stored);
        rt::require_length("normalized_data", normalized_data.size(), stored);
        rt::require_length("row_sums", row_sums.size(), n);
        const Flags flags = flags_of(cellcheck_column, n, method != Method::per_10000);
        // The passes after the summing one trust the cells it checked, and
        // every pass reads values and flags while outputs are written: no
        // output may be written over them, nor over the other output
        // (row_sums is cleared whole).
        outputs_apart(in_place(data, normalized_data), rt::extent("normalized_data", normalized_data, stored),
                      rt::extent("row_sums", row_sums), rt::extent("data", data, stored),
                      rt::extent("indices", indices, stored),
                      rt::extent("cellcheck_column", cellcheck_column, flags.bytes ? n : 0));

        const Columns<V, I> columns{data.data, indices.data, stored, n, normalized_data.data, row_sums.data,
                                    row_sums.size()};
        coreops::run_cut(num_threads, std::min<std::uint64_t>(n, stored), stored, [&](std::uint64_t T, bool serial) {
            normalize_columns(columns, flags, method, coreops::scatter_shares(T, stored, n), serial);
        });
    }
};

#undef SORVANE_NORMALIZE_ARGS

void setup(PyObject* module) {
    rt::import_capi(rt::level_module("coreops").c_str(), g_thread_offset);
    rt::add_functions(module, {&rt::declare<NormalizeCsr>(), &rt::declare<NormalizeCsc>()});
}

const rt::ModuleSpec spec = {"normalize", {}, setup};

}  // namespace
}  // namespace sorvane::normalize

SORVANE_MODULE(normalize, sorvane::normalize::spec)
