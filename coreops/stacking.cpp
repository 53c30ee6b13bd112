// Binding glue of the stacking functions: reads Python lists of arrays and
// sparse matrices into the descriptors of gather.hpp, checking everything
// before any output is written, and drives the interruptible dense copy.
#include "stacking.hpp"

#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "../runtime/numpy_capi.hpp"
#include "../runtime/wakeup.hpp"
#include "gather.hpp"

namespace sorvane::coreops::stacking {

using rt::Ref;

// ---------------------------------------------------------------- csr_hstack

namespace {

/// The matrices of one csr_hstack call, viewed and checked: every view is
/// held (and so every array kept alive) until the call ends.
template <class U, class I>
class CsrInputs {
public:
    CsrInputs(const rt::ListArg& arrays, std::size_t num_major) {
        if (PyObject_Size(arrays.object()) < 0) rt::fail();  // None: "object of type 'NoneType' has no len()"
        parts_.reserve(arrays.size());
        for (std::size_t j = 0; j < arrays.size(); ++j) {
            Views& v = views_.emplace_back();
            arrays.field_view(j, "data", v.data);
            arrays.field_view(j, "indices", v.indices);
            arrays.field_view(j, "indptr", v.indptr);
            if (num_major > 0)
                rt::require_length((arrays.item_name(j) + ".indptr").c_str(), v.indptr.value().size(), num_major + 1);
            parts_.push_back({v.data.value().data, v.indices.value().data, v.indptr.value().data,
                              v.data.value().size(), v.indices.value().size()});
        }
    }
    const CsrPart<U, I>* parts() const { return parts_.data(); }
    std::size_t size() const { return parts_.size(); }

    /// The copies read every matrix's entries and offsets, and `offsets`,
    /// while they write, trusting the offsets they checked, and the parallel
    /// copy the result's own offsets: no output may be written over any of
    /// them. The rows must have been checked: entries [indptr[0],
    /// indptr[num_major]) of each matrix are those read.
    void require_apart(const rt::View<U>& data, const rt::View<I>& indices, const rt::View<I>& indptr,
                       const rt::View<const I>& offsets, std::size_t num_major) const {
        if (num_major == 0) return;
        const rt::Extent written[] = {rt::extent("data", data), rt::extent("indices", indices),
                                      rt::extent("indptr", indptr)};
        auto apart = [&](const rt::Extent* read, std::size_t count) {
            for (const rt::Extent& w : written) rt::require_apart(&w, 1, read, count);
        };
        for (std::size_t j = 0; j < parts_.size(); ++j) {
            const CsrPart<U, I>& p = parts_[j];
            const auto first = static_cast<std::size_t>(p.indptr[0]);
            const auto entries = static_cast<std::size_t>(p.indptr[num_major] - p.indptr[0]);
            const std::string names[] = {part_name(j, "data"), part_name(j, "indices"), part_name(j, "indptr")};
            const rt::Extent read[] = {{names[0].c_str(), p.data + first, entries * sizeof(U)},
                                       {names[1].c_str(), p.indices + first, entries * sizeof(I)},
                                       {names[2].c_str(), p.indptr, (num_major + 1) * sizeof(I)}};
            apart(read, std::size(read));
        }
        // Entry 0 is never read.
        if (parts_.size() >= 2) {
            const rt::Extent shifts{"offsets", offsets.data + 1, (parts_.size() - 1) * sizeof(I)};
            apart(&shifts, 1);
        }
        rt::require_disjoint("data", data, "indptr", indptr);
        rt::require_disjoint("indices", indices, "indptr", indptr);
        // The column numbers written over the values would lose them, or the reverse.
        rt::require_disjoint("indices", indices, "data", data);
    }

    /// The work of a stacking before its rows are checked: every row of every
    /// part, and the entries their arrays hold.
    std::uint64_t work(std::size_t num_major) const {
        std::uint64_t sum = 0;
        for (const CsrPart<U, I>& p : parts_) sum += num_major + std::min(p.data_size, p.indices_size);
        return sum;
    }

    /// Stored entries of the result; the rows must have been checked.
    std::uint64_t total(std::size_t num_major) const {
        std::uint64_t sum = 0;
        if (num_major > 0)
            for (const CsrPart<U, I>& p : parts_) sum += static_cast<std::uint64_t>(p.indptr[num_major] - p.indptr[0]);
        return sum;
    }

private:
    struct Views {
        rt::Buffer<const U, 1> data;
        rt::Buffer<const I, 1> indices, indptr;
    };
    std::deque<Views> views_;  // Buffers do not move
    std::vector<CsrPart<U, I>> parts_;
};

}  // namespace

template <class U, class I>
void csr_hstack(const rt::ListArg& arrays, rt::View<const I> offsets, rt::View<U> data, rt::View<I> indices,
                rt::View<I> indptr, unsigned int num_major, rt::Threads<hstack_rule> num_threads) {
    const CsrInputs<U, I> in(arrays, num_major);
    const std::size_t m = in.size();
    if (m >= 2) rt::require_length("offsets", offsets.size(), m);
    rt::require_length("indptr", indptr.size(), std::size_t{num_major} + 1);
    // Threads ≤ 1: the serial check and copy, in the calling thread.
    auto stack = [&](std::uint64_t T) {
        csr_hstack_check(in.parts(), m, num_major, T);
        const std::uint64_t total = in.total(num_major);
        if (total > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            throw std::invalid_argument("arrays hold " + std::to_string(total) + " stored entries; " +
                                        rt::TypeName<I>::value + " offsets address at most " +
                                        std::to_string(std::numeric_limits<I>::max()));
        rt::require_length("data", data.size(), total);
        rt::require_length("indices", indices.size(), total);
        in.require_apart(rt::View<U>{data.data, {total}}, rt::View<I>{indices.data, {total}},
                         rt::View<I>{indptr.data, {std::size_t{num_major} + 1}}, offsets, num_major);
        if (T <= 1)
            csr_hstack_serial(in.parts(), m, offsets.data, num_major, data.data, indices.data, indptr.data);
        else
            csr_hstack_parallel(in.parts(), m, offsets.data, num_major, data.data, indices.data, indptr.data, T);
    };
    // The result is the same however the rows are cut: a stacking worth one
    // thread is the serial one, with the lock held; others take the team their
    // regions get.
    const std::uint64_t T = num_threads.team(), work = in.work(num_major);
    if (num_threads.serial(T) || rt::worth(work, kEntryGrain) <= 1)
        stack(1);
    else
        rt::unlocked([&] { stack(rt::granted_shares(T, work, kEntryGrain)); });
}

#define SORVANE_HSTACK(U, I)                                                                                    \
    template void csr_hstack<U, I>(const rt::ListArg&, rt::View<const I>, rt::View<U>, rt::View<I>, rt::View<I>, \
                                   unsigned int, rt::Threads<hstack_rule>);
SORVANE_HSTACK(unsigned int, int)
SORVANE_HSTACK(unsigned int, long long)
SORVANE_HSTACK(unsigned long long, int)
SORVANE_HSTACK(unsigned long long, long long)
#undef SORVANE_HSTACK

// ---------------------------------------------------------------- concatenate_indptrs

template <class I>
Ref concatenate_indptrs(const rt::ListArg& arrays, rt::Threads<rt::one_or_more> num_threads) {
    using Counter = std::make_unsigned_t<I>;
    constexpr std::uint64_t chunk = 64 / sizeof(I);
    const std::uint64_t threads = num_threads.team();  // 0 is refused before anything else
    const Py_ssize_t size = PyObject_Size(arrays.object());  // None: "object of type 'NoneType' has no len()"
    if (size < 0) rt::fail();
    if (size == 0) rt::raise(PyExc_ValueError, "%s", rt::msg::null_array);
    const std::size_t m = arrays.size();

    std::deque<rt::Buffer<const I, 1>> views;
    std::vector<IndptrSource<I>> sources(m);
    std::vector<ChunkedInput> inputs(m);
    Counter shift = 0;
    std::uint64_t total = 0, total_chunks = 0;
    for (std::size_t i = 0; i < m; ++i) {
        rt::Buffer<const I, 1>& view = views.emplace_back();
        arrays.view(i, view);
        const std::size_t n = view.value().size();
        if (n == 0)
            rt::raise(PyExc_IndexError, rt::msg::too_short, arrays.item_name(i).c_str(), std::size_t{0}, std::size_t{1});
        const std::uint64_t count = n - 1;
        sources[i] = {view.value().data + 1, shift};
        inputs[i] = {count, total, (count + chunk - 1) / chunk, total_chunks};
        // The shift grows by the input's last entry with the interpreter's
        // (NumPy's) arithmetic, so its overflow rules and warnings apply.
        Ref before(rt::checked(PyLong_FromUnsignedLongLong(shift)));
        Ref last(rt::checked(PySequence_GetItem(arrays.item(i), static_cast<Py_ssize_t>(n - 1))));
        Ref sum(rt::checked(PyNumber_Add(before.get(), last.get())));
        shift = rt::to_integer<Counter>(sum.get());
        total += count;
        total_chunks += inputs[i].chunk_count;
    }

    npy_intp dims[1] = {static_cast<npy_intp>(total + 1)};
    Ref result(rt::checked(PyArray_EMPTY(1, dims, sizeof(I) == 4 ? NPY_INT32 : NPY_INT64, 0)));
    I* out = static_cast<I*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    // The copy is the same however it is cut: one worth a single thread runs
    // as the serial one, with the lock held; others take as many shares as the
    // team their region gets and their entries are worth.
    constexpr std::uint64_t grain = kCopyGrain / sizeof(I);
    if (num_threads.serial(threads) || rt::worth(total, grain) <= 1) {
        concatenate_indptrs_serial(sources.data(), inputs.data(), m, out);
        return result;
    }
    rt::unlocked([&] {
        const std::uint64_t T = std::min<std::uint64_t>(rt::granted_shares(threads, total, grain), total_chunks);
        if (T <= 1)
            concatenate_indptrs_serial(sources.data(), inputs.data(), m, out);
        else
            concatenate_indptrs_parallel(sources.data(), inputs.data(), m, total_chunks, out, T);
    });
    return result;
}

template Ref concatenate_indptrs<int>(const rt::ListArg&, rt::Threads<rt::one_or_more>);
template Ref concatenate_indptrs<long long>(const rt::ListArg&, rt::Threads<rt::one_or_more>);

// ---------------------------------------------------------------- concatenate_dense

namespace {

/// The inputs of one concatenate_dense call, checked to fit together.
struct DenseInputs {
    std::vector<const char*> pointers;
    std::vector<ChunkedInput> inputs;
    std::uint64_t total_bytes = 0, total_chunks = 0, total_rows = 0;
    int ndim = 1;
    npy_intp cols = 0;
    PyObject* descr = nullptr;  // borrowed from the last input

    explicit DenseInputs(const rt::ListArg& arrays) {
        const std::size_t m = arrays.size();
        pointers.resize(m);
        inputs.resize(m);
        PyArrayObject* first = nullptr;
        for (std::size_t i = 0; i < m; ++i) {
            auto* a = reinterpret_cast<PyArrayObject*>(arrays.array(i));
            const std::string name = arrays.item_name(i);
            const int nd = PyArray_NDIM(a);
            if (i == 0) {
                if (nd != 1 && nd != 2) rt::raise(PyExc_ValueError, rt::msg::unsupported_ndim, name.c_str(), nd);
                // A byte copy of object references would skip their reference counts.
                if (PyDataType_REFCHK(PyArray_DESCR(a)))
                    rt::raise(PyExc_TypeError, rt::msg::holds_objects, name.c_str(), PyArray_DESCR(a));
                first = a;
                ndim = nd;
                cols = nd == 2 ? PyArray_DIM(a, 1) : 0;
            } else {
                differ_if(nd != ndim, PyExc_ValueError, name, nd, "dimension", ndim);
                if (!PyArray_EquivTypes(PyArray_DESCR(a), PyArray_DESCR(first))) {
                    Ref found(rt::checked(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a)))));
                    Ref expected(rt::checked(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(first)))));
                    rt::raise(PyExc_TypeError, rt::msg::differs, name.c_str(), "dtype", PyUnicode_AsUTF8(found.get()),
                              "arrays[0]", PyUnicode_AsUTF8(expected.get()));
                }
                if (ndim == 2)
                    differ_if(PyArray_DIM(a, 1) != cols, PyExc_ValueError, name, PyArray_DIM(a, 1), "column", cols);
            }
            if (!PyArray_IS_C_CONTIGUOUS(a)) rt::raise(PyExc_ValueError, rt::msg::not_contiguous_arg, name.c_str());
            const auto bytes = static_cast<std::uint64_t>(PyArray_NBYTES(a));
            pointers[i] = PyArray_BYTES(a);
            inputs[i] = {bytes, total_bytes, (bytes + 63) >> 6, total_chunks};
            total_bytes += bytes;
            total_chunks += inputs[i].chunk_count;
            total_rows += static_cast<std::uint64_t>(PyArray_DIM(a, 0));
            descr = reinterpret_cast<PyObject*>(PyArray_DESCR(a));
        }
    }

    /// np.empty(shape, dtype=…) through the module's own `np`, checked to hold
    /// every byte we are about to write, over none of the bytes we copy.
    Ref make_result(PyObject* module, const rt::ListArg& arrays) const {
        Ref np = rt::module_global(module, "np");
        Ref empty(rt::checked(PyObject_GetAttrString(np.get(), "empty")));
        Ref shape(rt::checked(ndim == 1 ? PyLong_FromUnsignedLongLong(total_rows)
                                        : Py_BuildValue("(KL)", static_cast<unsigned long long>(total_rows),
                                                        static_cast<long long>(cols))));
        Ref args(rt::checked(PyTuple_Pack(1, shape.get())));
        Ref kwargs(rt::checked(Py_BuildValue("{s:O}", "dtype", descr)));
        Ref result(rt::checked(PyObject_Call(empty.get(), args.get(), kwargs.get())));
        rt::require_ndarray(result.get(), false);
        auto* r = reinterpret_cast<PyArrayObject*>(result.get());
        if (!PyArray_IS_C_CONTIGUOUS(r) || !PyArray_ISWRITEABLE(r))
            rt::raise(PyExc_ValueError, rt::msg::not_contiguous_arg, "the array from np.empty");
        if (static_cast<std::uint64_t>(PyArray_NBYTES(r)) < total_bytes)
            throw rt::too_few("the array from np.empty", static_cast<std::size_t>(PyArray_NBYTES(r)), total_bytes,
                              "bytes");
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (rt::overlap(PyArray_BYTES(r), total_bytes, pointers[i], inputs[i].count))
                throw rt::shares_memory("the array from np.empty", arrays.item_name(i).c_str());
        return result;
    }

private:
    /// "arrays[1] has 4 columns; arrays[0] has 3"
    static void differ_if(bool differs, PyObject* type, const std::string& name, long long value, const char* unit,
                          long long expected) {
        if (!differs) return;
        const std::string units = std::string(unit) + (value == 1 ? "" : "s");
        rt::raise(type, rt::msg::differs, name.c_str(), std::to_string(value).c_str(), units.c_str(), "arrays[0]",
                  std::to_string(expected).c_str());
    }
};

/// Serial copy in pieces of at most 32 MiB, running the signal handlers after
/// each; a handler that raises ends the call.
void copy_dense_serial(const DenseInputs& in, char* out) {
    constexpr std::uint64_t piece = std::uint64_t{1} << 25;
    for (std::size_t i = 0; i < in.inputs.size(); ++i) {
        const std::uint64_t bytes = in.inputs[i].count;
        for (std::uint64_t done = 0; done < bytes;) {
            const std::uint64_t n = std::min(bytes - done, piece);
            std::memcpy(out + in.inputs[i].offset + done, in.pointers[i] + done, n);
            done += n;
            rt::check_signals();
        }
    }
}

/// Parallel copy watched through the wake-up socket. After an interruption
/// the signal handlers run here: one that raises ends the call, otherwise the
/// shares resume where they stopped, so the result is always complete.
void copy_dense_parallel(PyObject* module, bool main_thread, const DenseInputs& in, char* out, std::uint64_t T) {
    std::vector<std::uint64_t> next(T), end(T);
    for (std::uint64_t t = 0; t < T; ++t) {
        next[t] = chunk_bound(in.total_chunks, t, T);
        end[t] = chunk_bound(in.total_chunks, t + 1, T);
    }
    rt::WakeupSocket wake(module, main_thread);
    for (;;) {
        rt::unlocked([&] {
            rt::run_shares(T, [&](std::uint64_t t) {
                if (wake.interrupted()) return;
                next[t] = copy_dense_chunks(in.pointers.data(), in.inputs.data(), in.inputs.size(), out, next[t],
                                            end[t], [&] { return wake.poll(); });
            });
        });
        if (!wake.interrupted()) break;
        wake.rearm();
        rt::check_signals();  // the socket's destructor restores the descriptor
    }
    wake.teardown();
}

}  // namespace

Ref concatenate_dense(PyObject* module, const rt::ListArg& arrays, rt::Threads<rt::one_or_more> num_threads) {
    const std::uint64_t requested = num_threads.team();
    if (arrays.is_none()) {  // "'NoneType' object is not subscriptable"
        Ref zero(rt::checked(PyLong_FromLong(0)));
        Ref(rt::checked(PyObject_GetItem(arrays.object(), zero.get())));
    }
    if (arrays.size() == 0) rt::raise(PyExc_ValueError, "%s", rt::msg::null_array);
    const bool main_thread = rt::on_main_thread(module);
    const DenseInputs in(arrays);
    Ref result = in.make_result(module, arrays);
    char* out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get()));
    if (num_threads.serial(requested) || rt::worth(in.total_bytes, kCopyGrain) <= 1) {
        // A copy worth one thread is the serial one: a team and its wake-up
        // socket would cost more than the copy.
        copy_dense_serial(in, out);
    } else {
        // More shares than the team its region gets would only split the same
        // copy finer.
        const std::uint64_t T =
            std::min<std::uint64_t>(rt::granted_shares(requested, in.total_bytes, kCopyGrain), in.total_chunks);
        copy_dense_parallel(module, main_thread, in, out, T);
    }
    return result;
}

}  // namespace sorvane::coreops::stacking
