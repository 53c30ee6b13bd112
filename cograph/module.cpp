// cograph: the weighted shared-nearest-neighbour graph of the cells, as a
// compressed sparse row matrix: the caller's `indptr` is filled in place and
// new `indices` and `data` arrays are returned. coreops' get_thread_offset is
// bound at import like every importer's but never called: cells are split by
// number, not by stored entries.
#include <algorithm>
#include <memory>
#include <vector>

#include "../coreops/capi.hpp"
#include "../runtime/numpy_capi.hpp"
#include "../runtime/runtime.hpp"
#include "graph.hpp"

namespace sorvane::cograph {
namespace {

using rt::Ref;
using rt::View;

rt::CFunction<coreops::capi::get_thread_offset> g_thread_offset;  // bound, never called

/// Raises the out-of-range message: the key's repr and the count with ","
/// separators, both as the interpreter formats them.
[[noreturn]] void raise_outside(PyObject* neighbors_key, u64 num_cells) {
    Ref count(rt::checked(PyLong_FromUnsignedLongLong(num_cells)));
    Ref spec(rt::checked(PyUnicode_FromString(",")));
    Ref text(rt::checked(PyObject_Format(count.get(), spec.get())));
    rt::raise(PyExc_ValueError, rt::msg::neighbors_outside, neighbors_key, text.get());
}

/// A map in force must name one row of `indptr` per cell, each row once: a
/// repeated id would fill one row range twice and run past the results.
void check_map(const View<const long long>& map, std::size_t indptr_length) {
    const u64 bound = std::min<u64>(indptr_length == 0 ? 0 : indptr_length - 1, u64{1} << 32);
    std::vector<bool> taken(bound);
    for (std::size_t i = 0; i < map.size(); ++i) {
        const long long id = map[i];
        if (!rt::in_range(id, bound)) throw rt::outside("cellchecked_to_full_map", i, id, bound);
        if (taken[static_cast<std::size_t>(id)]) throw rt::repeated("cellchecked_to_full_map", i, id);
        taken[static_cast<std::size_t>(id)] = true;
    }
}

/// A new one-dimensional array of n elements, contents not initialised.
Ref new_array(u64 n, int type) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return rt::checked(PyArray_EMPTY(1, dims, type, 0));
}

template <class T>
T* array_data(const Ref& array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

struct Cograph {
    static constexpr const char* name = "cograph";
    static constexpr const char* args[] = {"neighbors",     "cellchecked_to_full_map", "indptr", "min_shared_neighbors",
                                           "neighbors_key", "num_threads"};

    static Ref run(View<const unsigned int, 2> neighbors, View<const long long> cellchecked_to_full_map,
                   View<long long> indptr, unsigned int min_shared_neighbors, rt::OptionalStr neighbors_key,
                   rt::Threads<rt::clamped_team> num_threads) {
        const View<const long long>& map = cellchecked_to_full_map;
        const bool has_map = !map.empty();
        if (has_map && neighbors.data == nullptr) rt::raise(PyExc_TypeError, "%s", rt::msg::none_not_iterable);
        const u64 num_cells = has_map ? map.size() : neighbors.rows();
        const u64 k = neighbors.cols();
        if (num_cells == 0 || k == 0) rt::raise(PyExc_ValueError, "%s", rt::msg::null_array);
        if (has_map) {
            if (map.size() != neighbors.rows())
                throw rt::differs("cellchecked_to_full_map", map.size(), "entries", "neighbors", neighbors.rows(),
                                  "rows");
            check_map(map, indptr.size());
        } else if (indptr.size() != num_cells + 1) {
            throw rt::wrong_length("indptr", indptr.size(), num_cells + 1);
        }
        // Both passes read the neighbours and the map as checked while they
        // write indptr: it must not be written over them.
        rt::require_disjoint("indptr", indptr, "neighbors", neighbors);
        rt::require_disjoint("indptr", indptr, "cellchecked_to_full_map", map);

        ReverseLists reverse;
        try {
            reverse = reverse_lists(neighbors.data, num_cells, k);
        } catch (const OutsideEntry&) {
            raise_outside(neighbors_key.object, num_cells);
        }
        rt::check_signals();

        const std::uint64_t T = num_threads.team(num_cells);
        if (has_map) std::fill(indptr.data, indptr.data + indptr.size(), 0);
        const std::int64_t* row_ids = has_map ? reinterpret_cast<const std::int64_t*>(map.data) : nullptr;
        const Graph graph{neighbors.data,        num_cells, k, reverse.indptr.get(),
                          reverse.indices.get(), row_ids,   min_shared_neighbors};
        Outputs out{reinterpret_cast<std::int64_t*>(indptr.data), nullptr, nullptr};
        // One scratch list per thread number a region can be granted.
        std::vector<Candidates> scratch(num_threads.serial(T) ? 1 : rt::team_size(T));

        try {
            num_threads.launch(T, [&](std::uint64_t team) { run_pass<Pass::Count>(graph, out, team, scratch); });
        } catch (const TooManyShared& e) {
            rt::raise(PyExc_ValueError, rt::msg::too_many_shared, static_cast<unsigned long long>(e.cell),
                      static_cast<unsigned long long>(e.other), static_cast<unsigned long long>(e.shared),
                      static_cast<unsigned long long>(e.limit));
        }
        rt::check_signals();

        indptr[0] = 0;
        for (std::size_t u = 2; u < indptr.size(); ++u) indptr[u] += indptr[u - 1];
        const u64 nnz = static_cast<u64>(indptr[indptr.size() - 1]);
        Ref indices = new_array(nnz, NPY_UINT32);
        Ref data = new_array(nnz, NPY_FLOAT32);
        out.indices = array_data<u32>(indices);
        out.data = array_data<float>(data);
        num_threads.launch(T, [&](std::uint64_t team) { run_pass<Pass::Fill>(graph, out, team, scratch); });
        return rt::checked(PyTuple_Pack(2, indices.get(), data.get()));
    }
};

void setup(PyObject* module) {
    rt::check_numpy_types();
    rt::import_capi(rt::level_module("coreops").c_str(), g_thread_offset);
    rt::import_numpy_capi();
    rt::add_functions(module, {&rt::declare<Cograph>()});
}

const rt::ModuleSpec spec = {"cograph", {}, setup};

}  // namespace
}  // namespace sorvane::cograph

SORVANE_MODULE(cograph, sorvane::cograph::spec)
