// bulkread: loads whole datasets of an HDF5 file, whose places the caller
// found in its headers, with parallel positioned reads; decodes variable-length
// strings through the file's global heap itself.
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

#include "../runtime/numpy_capi.hpp"
#include "../runtime/runtime.hpp"
#include "../runtime/wakeup.hpp"
#include "fixed.hpp"
#include "strings.hpp"

namespace sorvane::bulkread {
namespace {

using rt::Ref;
using U64s = rt::View<unsigned long long>;
using Wake = rt::WakeupSocket;

const u64* words(const U64s& v) { return reinterpret_cast<const u64*>(v.data); }

/// Raises what the shared words of the call record: an interruption before a
/// failed read; -1 is an unexpected end of file, anything else an errno.
void check_failure(const Reader<Wake>& reader) {
    if (reader.wake.interrupted()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        rt::fail();
    }
    const int e = reader.error.load();
    if (e == -1) rt::raise(PyExc_EOFError, "%s", rt::msg::pread_eof);
    if (e != 0) {
        Ref os(rt::checked(PyImport_ImportModule("os")));
        Ref text(rt::checked(PyObject_CallMethod(os.get(), "strerror", "i", e)));
        Ref str(rt::checked(PyObject_Str(text.get())));
        Ref message(rt::checked(PyUnicode_FromFormat("%s%U", rt::msg::pread_failed, str.get())));
        PyErr_SetObject(PyExc_OSError, message.get());
        rt::fail();
    }
}

/// A Py_buffer held for the whole call, so its array can be neither freed nor
/// resized while the threads write into it.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held && rt::interpreter_usable()) PyBuffer_Release(&view);
    }
};

/// The destination of contiguous dataset j: a writable, C-contiguous NumPy
/// array of plain data whose `nbytes` is exactly the memory it has. None has
/// no `nbytes` (AttributeError); any other object that is not an array is
/// refused before its attributes are read.
void take_destination(const rt::ListArg& list, std::size_t j, HeldBuffer& held, FixedTarget& target) {
    PyObject* item = list.item(j);
    if (item != Py_None) list.array(j);
    Ref nbytes(rt::checked(PyObject_GetAttrString(item, "nbytes")));
    const std::string name = list.item_name(j);
    auto* array = reinterpret_cast<PyArrayObject*>(item);
    if (PyDataType_REFCHK(PyArray_DESCR(array)))
        rt::raise(PyExc_ValueError, rt::msg::holds_objects, name.c_str(), reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    if (!PyArray_ISWRITEABLE(array)) rt::raise(PyExc_ValueError, rt::msg::read_only_arg, name.c_str());
    if (!PyArray_IS_C_CONTIGUOUS(array)) rt::raise(PyExc_ValueError, rt::msg::not_contiguous_arg, name.c_str());
    const long long claimed = rt::to_integer<long long>(nbytes.get());
    if (PyObject_GetBuffer(item, &held.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) rt::fail();
    held.held = true;
    if (claimed != static_cast<long long>(held.view.len))
        rt::raise(PyExc_ValueError, rt::msg::differs, name.c_str(), "nbytes", std::to_string(claimed).c_str(),
                  "its buffer", (std::to_string(held.view.len) + " bytes").c_str());
    target.dest = static_cast<unsigned char*>(held.view.buf);
    target.bytes = static_cast<u64>(held.view.len);
}

/// The arrays of the contiguous datasets taken so far, by address. They lie
/// apart (an overlap is refused as it is found), so those that a new one
/// overlaps are neighbours in address order: a few comparisons per array,
/// where a list of thousands of datasets would cost millions pairwise.
class TakenArrays {
public:
    /// The lowest list position among the arrays taken that `target`
    /// overlaps; when there is none, `target` is taken too.
    std::optional<std::size_t> take(const FixedTarget& target, std::size_t position) {
        if (target.bytes == 0) return std::nullopt;  // no bytes: no overlap
        const auto start = reinterpret_cast<std::uintptr_t>(target.dest), end = start + target.bytes;
        auto it = by_start_.lower_bound(start);
        if (it != by_start_.begin() && std::prev(it)->second.end > start) --it;
        std::optional<std::size_t> first;
        for (; it != by_start_.end() && it->first < end; ++it)
            if (!first || it->second.position < *first) first = it->second.position;
        if (!first) by_start_.emplace(start, Span{end, position});
        return first;
    }

private:
    struct Span {
        std::uintptr_t end;
        std::size_t position;
    };
    std::map<std::uintptr_t, Span> by_start_;
};

/// Every read runs in a parallel region of exactly the count given: the
/// caller's chunk split is made for it.
inline constexpr rt::ThreadRule read_rule{rt::Zero::Error, false, false};
using Threads = rt::Threads<read_rule>;

void check_arguments(const rt::ListArg& large_fixed_arrays, const U64s& large_fixed_file_offsets,
                     const U64s& chunk_file_offsets, const U64s& chunk_byte_sizes, const U64s& chunk_destinations,
                     const U64s& chunk_thread_boundaries, const U64s& vlen_file_offsets, const U64s& vlen_num_strings,
                     unsigned length_size, unsigned offset_size, Threads num_threads) {
    num_threads.team();  // 0 is refused before anything else
    // Size fields are read into 8-byte words.
    for (auto [name, value] : {std::pair{"length_size", length_size}, std::pair{"offset_size", offset_size}})
        if (value < 1 || value > 8)
            rt::raise(PyExc_ValueError, rt::msg::value_outside, name, static_cast<unsigned long long>(value), 1ULL,
                      8ULL);

    const std::size_t num_chunks = chunk_file_offsets.size();
    rt::require_length("chunk_byte_sizes", chunk_byte_sizes.size(), num_chunks);
    rt::require_length("chunk_destinations", chunk_destinations.size(), num_chunks);
    if (num_chunks > 0 || !chunk_thread_boundaries.empty()) {
        const std::size_t T = num_threads.requested;
        rt::require_length("chunk_thread_boundaries", chunk_thread_boundaries.size(), T + 1);
        const u64* b = words(chunk_thread_boundaries);
        for (std::size_t t = 0; t <= T; ++t) {
            if (b[t] > num_chunks) throw rt::outside("chunk_thread_boundaries", t, b[t], num_chunks + 1);
            if (t > 0 && b[t] < b[t - 1])
                throw rt::decreasing("chunk_thread_boundaries", t, static_cast<long long>(b[t]),
                                     static_cast<long long>(b[t - 1]));
        }
    }

    const std::size_t num_vlen = vlen_file_offsets.size();
    rt::require_length("vlen_num_strings", vlen_num_strings.size(), num_vlen);
    for (std::size_t i = 0; i < num_vlen; ++i)  // element positions are 32-bit
        if (vlen_num_strings[i] >= (1ULL << 32)) throw rt::outside("vlen_num_strings", i, vlen_num_strings[i], 1ULL << 32);

    const std::size_t num_large_fixed = large_fixed_file_offsets.size();
    if (num_large_fixed > 0) {
        if (large_fixed_arrays.is_none()) rt::raise(PyExc_TypeError, rt::msg::not_subscriptable, "NoneType");
        rt::require_length("large_fixed_arrays", large_fixed_arrays.size(), num_large_fixed);
    }
}

/// A new one-dimensional array of `n` elements, zero-filled or not.
Ref new_array(u64 n, int type, bool zeros) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return rt::checked(zeros ? PyArray_ZEROS(1, dims, type, 0) : PyArray_EMPTY(1, dims, type, 0));
}

struct ReadAllDatasets {
    static constexpr const char* name = "read_all_datasets";
    static constexpr const char* args[] = {"fd",
                                           "large_fixed_arrays",
                                           "large_fixed_file_offsets",
                                           "chunk_file_offsets",
                                           "chunk_byte_sizes",
                                           "chunk_destinations",
                                           "chunk_thread_boundaries",
                                           "vlen_file_offsets",
                                           "vlen_num_strings",
                                           "length_size",
                                           "offset_size",
                                           "num_threads"};

    static Ref run(int fd, const rt::ListArg& large_fixed_arrays, U64s large_fixed_file_offsets,
                   U64s chunk_file_offsets, U64s chunk_byte_sizes, U64s chunk_destinations,
                   U64s chunk_thread_boundaries, U64s vlen_file_offsets, U64s vlen_num_strings, unsigned length_size,
                   unsigned offset_size, Threads num_threads) {
        check_arguments(large_fixed_arrays, large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes,
                        chunk_destinations, chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings, length_size,
                        offset_size, num_threads);
        PyObject* module = rt::state().module;
        const bool main_thread = rt::on_main_thread(module);
        const u64 requested = num_threads.team();

        // Phase A preparation: destinations, element buffers, size classes.
        const std::size_t num_large_fixed = large_fixed_file_offsets.size();
        std::vector<FixedTarget> fixed(num_large_fixed);
        std::unique_ptr<HeldBuffer[]> held(new HeldBuffer[num_large_fixed]);
        TakenArrays taken;
        for (std::size_t j = 0; j < num_large_fixed; ++j) {
            take_destination(large_fixed_arrays, j, held[j], fixed[j]);
            fixed[j].offset = large_fixed_file_offsets[j];
            // A dataset read over another would lose it, and one read over a
            // list would rewrite the caller's lists (the chunk lists are read,
            // as checked, while contiguous datasets are written): no array may
            // be filled over any of them.
            const std::string name = large_fixed_arrays.item_name(j);
            if (const std::optional<std::size_t> earlier = taken.take(fixed[j], j))
                throw rt::shares_memory(name.c_str(), large_fixed_arrays.item_name(*earlier).c_str());
            for (const auto& [list, view] : {std::pair{"large_fixed_file_offsets", &large_fixed_file_offsets},
                                             std::pair{"chunk_file_offsets", &chunk_file_offsets},
                                             std::pair{"chunk_byte_sizes", &chunk_byte_sizes},
                                             std::pair{"chunk_destinations", &chunk_destinations},
                                             std::pair{"chunk_thread_boundaries", &chunk_thread_boundaries},
                                             std::pair{"vlen_file_offsets", &vlen_file_offsets},
                                             std::pair{"vlen_num_strings", &vlen_num_strings}})
                if (rt::overlap(fixed[j].dest, fixed[j].bytes, view->data, rt::bytes_of(*view)))
                    throw rt::shares_memory(name.c_str(), list);
        }
        const ChunkLists chunks{words(chunk_file_offsets), words(chunk_byte_sizes), words(chunk_destinations),
                                chunk_thread_boundaries.empty() ? nullptr : words(chunk_thread_boundaries),
                                chunk_thread_boundaries.empty() ? 0 : chunk_thread_boundaries.size() - 1};
        const std::size_t num_vlen = vlen_file_offsets.size();
        const u64 ref_size = offset_size + 8;
        std::vector<StringDataset> sets(num_vlen);
        std::vector<u32> large, small;
        for (std::size_t i = 0; i < num_vlen; ++i) {
            StringDataset& d = sets[i];
            d.n = vlen_num_strings[i];
            d.file_offset = vlen_file_offsets[i];
            if (d.n == 0) continue;
            d.raw.resize(d.n * ref_size);
            d.addresses.resize(d.n);
            d.object_indices.resize(d.n);
            (d.n > large_dataset ? large : small).push_back(static_cast<u32>(i));
        }

        // Shares past the work of a phase have nothing to do, yet each one
        // would still be run: without chunks, whose split the caller's
        // boundaries fix, no phase needs more shares than the largest dataset
        // has bytes or strings, or than there are small string datasets.
        u64 T = requested;
        if (!chunks.bounds) {
            u64 work = std::max<u64>(1, small.size());
            for (const FixedTarget& f : fixed) work = std::max(work, f.bytes);
            for (const StringDataset& d : sets) work = std::max(work, d.n);
            T = std::min(T, work);
        }
        // What is read and decoded is the same however it is cut: the phases
        // take as many shares as the team their regions get and the bytes
        // (a string counted as some tens of bytes of work) are worth.
        u64 bytes = 0;
        auto add = [&](u64 b) { bytes = b > ~bytes ? ~u64{0} : bytes + b; };  // sizes come from the caller
        for (const FixedTarget& f : fixed) add(f.bytes);
        for (std::size_t j = 0; j < chunk_byte_sizes.size(); ++j) add(chunk_byte_sizes[j]);
        for (const StringDataset& d : sets) add(d.n * kStringBytes);
        T = rt::granted_shares(T, bytes, kReadGrain);

        Wake socket(module, main_thread);
        Reader<Wake> reader(fd, socket);
        Ref result;
        try {
            result = read_and_decode(reader, T, fixed, chunks, sets, large, small, length_size, offset_size);
        } catch (const rt::ErrorAlreadySet&) {
            throw;  // the socket's destructor tears down, keeping the error
        } catch (...) {
            if (rt::thread_ending()) throw;  // the interpreter is ending this thread at shutdown
            rt::set_error_from_current_exception();
            throw rt::ErrorAlreadySet{};
        }
        socket.teardown();
        return result;
    }

    static Ref read_and_decode(Reader<Wake>& reader, u64 T, const std::vector<FixedTarget>& fixed,
                               const ChunkLists& chunks, std::vector<StringDataset>& sets, const std::vector<u32>& large,
                               const std::vector<u32>& small, unsigned length_size, unsigned offset_size) {
        rt::unlocked([&] { read_phase_a(reader, T, fixed, chunks, sets, large, small, offset_size); });
        check_failure(reader);

        u64 max_index = 0;
        if (!sets.empty()) rt::unlocked([&] {
            max_index = max_object_index(sets);
            std::vector<Run> runs;
            for (StringDataset& d : sets) {
                d.raw.clear();
                group_by_collection(d, T, runs);
            }
        });

        // The string phases start no region for no string dataset.
        if (!sets.empty()) rt::unlocked([&] { read_collection_sizes(reader, sets, T, length_size); });
        check_failure(reader);
        place_collections(reader, sets);
        check_failure(reader);

        Ref offsets_out(rt::checked(PyList_New(0)));
        Ref data_out(rt::checked(PyList_New(0)));
        for (StringDataset& d : sets) {
            Ref offsets = new_array(d.n + 1, NPY_INT64, true);
            d.output_offsets = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets.get())));
            if (PyList_Append(offsets_out.get(), offsets.get()) < 0) rt::fail();
            d.buffer.resize(buffer_total(d));
            d.string_offsets.resize(d.n);
        }
        // Slots belong to the threads a region is granted, never more than
        // team_size(T): every entry is stamped with its collection, so what
        // earlier shares of the same thread left behind is never taken for a
        // string.
        const LookupTable lookup(rt::team_size(T), max_index + 1);

        if (!sets.empty()) rt::unlocked([&] { read_collections(reader, sets, T, length_size, lookup); });
        check_failure(reader);

        for (StringDataset& d : sets) {
            const u64 total = cumulative_offsets(d);
            // Strings that share heap objects can need more than the collections.
            d.output_size = std::max(total, d.buffer.size());
            Ref data = new_array(d.output_size, NPY_UINT8, false);
            d.output_data = static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.get())));
            if (PyList_Append(data_out.get(), data.get()) < 0) rt::fail();
        }
        if (!sets.empty()) rt::unlocked([&] { copy_strings(sets, T); });
        return rt::checked(PyTuple_Pack(2, offsets_out.get(), data_out.get()));
    }
};

void setup(PyObject* module) {
    rt::check_numpy_types();
    rt::import_into(module, "threading", "threading");
    rt::import_numpy_capi();
    rt::import_from(module, "signal", "set_wakeup_fd");
    rt::import_from(module, "socket", "socketpair");
    rt::add_functions(module, {&rt::declare<ReadAllDatasets>()});
}

const rt::ModuleSpec spec = {"bulkread", {}, setup};

}  // namespace
}  // namespace sorvane::bulkread

SORVANE_MODULE(bulkread, sorvane::bulkread::spec)
