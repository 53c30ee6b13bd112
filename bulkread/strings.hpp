// Variable-length string datasets: the element references, the global heap
// collections they point into, and the phases that turn them into strings.
//
// Element (ref_size = offset_size + 8 bytes, little-endian):
//   [0, 4) sequence length (unused) · [4, 4 + offset_size) collection address
//   (0: null reference) · then 4 bytes object index.
// Collection: signature, version, reserved (8 bytes, unexamined), then the
//   collection size (length_size bytes, header included), then heap objects
//   back to back.
// Heap object: 2-byte index (0: free space, ends the walk), reference count,
//   reserved, object size (length_size bytes), then the data padded to 8.
// Both headers are padded to a multiple of 8 bytes, as HDF5 writes them:
//   header_size = length_size + 8 rounded up, 16 for every length_size ≤ 8.
//
// Every size, offset and index here comes from the file, so every one is
// bounds-checked before it addresses memory, with arithmetic that cannot wrap.
#pragma once

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <linux/fs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "pread.hpp"

namespace sorvane::bulkread {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

/// Datasets above this many strings are split over all threads by element;
/// smaller ones go whole to one thread each.
inline constexpr u64 large_dataset = 9999;
/// Heap object indices are 16-bit in the file; larger element indices can
/// match no object and never size the lookup tables.
inline constexpr u64 max_heap_index = 65535;

/// An uninitialised array owned by the call; every element is written before
/// it is read. Large ones are aligned to 2 MiB and advised for huge pages: a
/// million strings touch tens of megabytes of fresh memory per call, and
/// faulting that in 4 KiB pages costs more than reading it from the file.
template <class T>
class Array {
public:
    void resize(u64 n) {
        clear();
        if (n == 0) return;
        constexpr u64 huge = u64{1} << 21;
        if (n > ~u64{0} / sizeof(T) - huge) throw std::bad_alloc();
        const u64 bytes = n * sizeof(T);
        void* p;
        if (bytes >= 2 * huge) {
            const u64 rounded = (bytes + huge - 1) / huge * huge;
            p = std::aligned_alloc(huge, rounded);
            if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
        } else {
            p = std::malloc(bytes);
        }
        if (!p) throw std::bad_alloc();
        data_.reset(static_cast<T*>(p));
        size_ = n;
    }
    void clear() {
        data_.reset();
        size_ = 0;
    }
    T* data() const { return data_.get(); }
    u64 size() const { return size_; }
    T& operator[](u64 i) const { return data_.get()[i]; }
    T* begin() const { return data(); }
    T* end() const { return data() + size_; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
    u64 size_ = 0;
};

/// The working data of one string dataset, all owned by the call.
struct StringDataset {
    u64 n = 0;            // strings (elements), below 2^32
    u64 file_offset = 0;  // of the element array
    Array<unsigned char> raw;   // n × ref_size bytes as stored
    Array<u64> addresses;       // collection address of each element
    Array<u32> object_indices;  // object index of each element

    Array<u32> sorted_orders;            // element positions by ascending address
    std::vector<u64> unique_addresses;   // distinct collection addresses, ascending
    std::vector<u64> group_boundaries;   // collections + 1 positions into sorted_orders
    std::vector<u64> collection_sizes;   // 0 for the null address
    std::vector<u64> collection_offsets; // position of each collection in `buffer`
    u64 stamp_base = 0;                  // lookup stamps of its collections start after this
    Array<unsigned char> buffer;         // the collections back to back
    // Position of each string's data in `buffer`; written for every string of
    // non-zero length, the only ones whose entry is read.
    Array<u64> string_offsets;

    std::int64_t* output_offsets = nullptr;  // n + 1 entries: lengths, then starts
    unsigned char* output_data = nullptr;
    u64 output_size = 0;

    u64 num_collections() const { return unique_addresses.size(); }
};

// ---------------------------------------------------------------- elements

/// One element is a 4-byte length, an `offset_size`-byte collection address
/// and a 4-byte object index. Inlined with a constant size for the common
/// widths, so those copies become plain loads.
[[gnu::always_inline]] inline void split_range(const unsigned char* raw, u64 first, u64 end, u64* addresses,
                                               u32* indices, unsigned offset_size) {
    const unsigned ref = offset_size + 8;
    for (u64 k = first; k < end; ++k) {
        const unsigned char* e = raw + k * ref;
        u64 address = 0;
        std::memcpy(&address, e + 4, offset_size);
        std::memcpy(&indices[k], e + 4 + offset_size, 4);
        addresses[k] = address;
    }
}

/// Splits elements [first, end) of a dataset into address and object index
/// (little-endian host: the low-order bytes come first).
inline void split_elements(StringDataset& d, u64 first, u64 end, unsigned offset_size) {
    const unsigned char* raw = d.raw.data();
    u64* addresses = d.addresses.data();
    u32* indices = d.object_indices.data();
    switch (offset_size) {
        case 8: return split_range(raw, first, end, addresses, indices, 8);
        case 4: return split_range(raw, first, end, addresses, indices, 4);
        default: return split_range(raw, first, end, addresses, indices, offset_size);
    }
}

// ---------------------------------------------------------------- grouping by collection

/// The largest object index of any element, capped at the largest index a
/// heap object can have.
inline u64 max_object_index(const std::vector<StringDataset>& sets) {
    u32 largest = 0;
    for (const StringDataset& d : sets)
        for (u32 x : d.object_indices) largest = std::max(largest, x);
    return std::min<u64>(largest, max_heap_index);
}

/// Consecutive elements that refer to one collection.
struct Run {
    u64 address;
    u64 start;   // its first element
    u64 length;  // its elements
    u64 first;   // its place in sorted order, once the runs are sorted
};

/// Orders a dataset's elements by collection address and finds its distinct
/// collections. HDF5 fills one collection before it starts the next, so the
/// elements come in long runs of one address: sorting the R runs instead of
/// the n elements costs O(n + R log R), and no more than a plain sort when
/// there are no runs. Datasets of more than `large_dataset` strings write
/// their sorted order in parallel over T shares. Frees the element addresses.
inline void group_by_collection(StringDataset& d, u64 T, std::vector<Run>& runs) {
    const u64 n = d.n;
    if (n == 0) return;
    const u64* addresses = d.addresses.data();
    runs.clear();
    for (u64 k = 0; k < n; ++k) {
        if (k > 0 && addresses[k] == addresses[k - 1])
            ++runs.back().length;
        else
            runs.push_back(Run{addresses[k], k, 1, 0});
    }
    auto by_address = [](const Run& a, const Run& b) { return a.address < b.address; };
    if (!std::is_sorted(runs.begin(), runs.end(), by_address)) std::sort(runs.begin(), runs.end(), by_address);

    u64 first = 0;
    for (Run& run : runs) {
        if (first == 0 || run.address != d.unique_addresses.back()) {
            d.unique_addresses.push_back(run.address);
            d.group_boundaries.push_back(first);
        }
        run.first = first;
        first += run.length;
    }
    d.group_boundaries.push_back(n);
    d.collection_sizes.assign(d.num_collections(), 0);
    d.collection_offsets.assign(d.num_collections(), 0);
    d.addresses.clear();

    d.sorted_orders.resize(n);
    u32* orders = d.sorted_orders.data();
    // Sorted positions [a, b): from the run holding position a on.
    auto write = [&](u64 a, u64 b) {
        auto it = std::upper_bound(runs.begin(), runs.end(), a, [](u64 k, const Run& r) { return k < r.first; });
        for (auto r = it - 1; a < b; ++r) {
            const u64 end = std::min(b, r->first + r->length);
            for (; a < end; ++a) orders[a] = static_cast<u32>(r->start + (a - r->first));
        }
    };
    if (n > large_dataset)
        rt::run_shares(T, [&](u64 t) {
            const rt::Range r = rt::proportional_block(n, T, t);
            if (r.begin < r.end) write(r.begin, r.end);
        });
    else
        write(0, n);
}

// ---------------------------------------------------------------- collection sizes

/// Reads the size field of the share's collections of every dataset. The null
/// address keeps size 0 and is never read.
template <class Wake>
void read_collection_sizes(Reader<Wake>& reader, std::vector<StringDataset>& sets, u64 T, unsigned length_size) {
    rt::run_shares(T, [&](u64 t) {
        if (reader.stopped()) return;
        for (StringDataset& d : sets) {
            const u64 c = d.num_collections();
            if (c == 0) continue;
            const rt::Range r = rt::proportional_block(c, T, t);
            for (u64 j = r.begin; j < r.end; ++j) {
                u64 size = 0;
                const u64 address = d.unique_addresses[j];
                if (address != 0) reader.read(reinterpret_cast<unsigned char*>(&size), length_size, address, 8);
                d.collection_sizes[j] = size;
                if (reader.stopped()) return;
            }
            if (reader.stopped()) return;
        }
    });
}

/// The size of the file behind `fd` (regular file or block device), or the
/// errno that prevents knowing it.
inline int file_size(int fd, u64& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISREG(st.st_mode)) {
        size = static_cast<u64>(st.st_size);
        return 0;
    }
    if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return errno;
        return 0;
    }
    size = 0;
    return 0;
}

/// Lays out each dataset's collections in its buffer. Sizes come from the
/// file: each collection must lie inside the file and end before the next one
/// starts, so a dataset never buffers more than the file holds. A collection
/// that runs past the end of the file records an end-of-file failure (what
/// reading it would give) and nothing is allocated; overlapping collections
/// are a damaged file (ValueError).
template <class Wake>
void place_collections(Reader<Wake>& reader, std::vector<StringDataset>& sets) {
    bool known = false;
    u64 limit = 0;
    u64 stamp = 0;
    for (StringDataset& d : sets) {
        d.stamp_base = stamp;
        const u64 c = d.num_collections();
        stamp += c;
        u64 total = 0, previous_end = 0;
        for (u64 j = 0; j < c; ++j) {
            const u64 size = d.collection_sizes[j], address = d.unique_addresses[j];
            d.collection_offsets[j] = total;
            if (size == 0) continue;
            if (!known) {
                if (const int e = file_size(reader.fd, limit)) {
                    reader.record(e);
                    return;
                }
                known = true;
            }
            if (address > limit || size > limit - address) {
                reader.record(-1);
                return;
            }
            if (address < previous_end) {
                char message[160];
                std::snprintf(message, sizeof message, rt::msg::collection_overlap,
                              static_cast<unsigned long long>(address));
                throw std::invalid_argument(message);
            }
            previous_end = address + size;
            total += size;  // ≤ previous_end ≤ limit: cannot wrap
        }
    }
}

/// The buffer size a dataset needs: the end of its last collection.
inline u64 buffer_total(const StringDataset& d) {
    const u64 c = d.num_collections();
    return c ? d.collection_offsets[c - 1] + d.collection_sizes[c - 1] : 0;
}

// ---------------------------------------------------------------- collections

/// One heap object as its thread last walked it. `stamp` names the collection
/// walk that wrote the entry, so an entry is used only for strings of that
/// very collection; anything else reads as an empty string.
struct Slot {
    u64 offset;
    u64 length;
    u64 stamp;
};

/// Per-thread rows of `stride` slots, zero-filled lazily by the allocator.
class LookupTable {
public:
    LookupTable(u64 rows, u64 stride) : stride_(stride) {
        slots_.reset(static_cast<Slot*>(std::calloc(rows * stride, sizeof(Slot))));
        if (!slots_) throw std::bad_alloc();
    }
    Slot* row(u64 r) const { return slots_.get() + r * stride_; }
    u64 stride() const { return stride_; }

private:
    struct Free {
        void operator()(Slot* p) const { std::free(p); }
    };
    std::unique_ptr<Slot, Free> slots_;
    u64 stride_;
};

/// Bytes of a collection header and of a heap object header.
inline u64 header_size(unsigned length_size) { return (u64{length_size} + 8 + 7) / 8 * 8; }

/// A size field of `length_size` bytes, widened with zeros; LengthSize 0
/// takes the runtime value, 8 (the usual one) a fixed-size load.
template <unsigned LengthSize>
inline u64 size_field(const unsigned char* p, unsigned length_size) {
    u64 value = 0;
    std::memcpy(&value, p, LengthSize ? LengthSize : length_size);
    return value;
}

/// Walks the heap objects of the collection at [first, first + size) of `buf`
/// and records each object whose index fits the row. The walk ends at the
/// free space (index 0), or where a header or an object would pass the end.
template <unsigned LengthSize = 0>
inline void walk_collection(const unsigned char* buf, u64 first, u64 size, unsigned length_size, Slot* row,
                            u64 stride, u64 stamp) {
    const u64 header = header_size(length_size);
    if (size < header) return;
    const u64 end = first + size;
    u64 position = first + header;
    while (end - position >= header) {
        const u64 data = position + header;
        std::uint16_t index;
        std::memcpy(&index, buf + position, 2);
        if (index == 0) return;
        const u64 object_size = size_field<LengthSize>(buf + position + 8, length_size);
        if (object_size > end - data) return;
        if (index < stride) {
            const bool nul = object_size > 0 && buf[data + object_size - 1] == 0;
            row[index] = Slot{data, object_size - (nul ? 1 : 0), stamp};
        }
        // Padding to 8 may run past the end; then no further header fits.
        const u64 padding = (8 - object_size % 8) % 8;
        const u64 rest = end - data - object_size;
        if (padding > rest) return;
        position = data + object_size + padding;
    }
}

/// Region D: reads the share's collections of every dataset, walks them and
/// resolves the strings that refer to them: output_offsets[s + 1] gets the
/// length of string s and string_offsets[s] the position of its data.
template <unsigned LengthSize, class Wake>
void read_collections_as(Reader<Wake>& reader, std::vector<StringDataset>& sets, u64 T, unsigned length_size,
                         const LookupTable& lookup) {
    const u64 stride = lookup.stride();
    const auto share = [&](u64 t, Slot* row) {
        if (reader.stopped()) return;
        for (StringDataset& d : sets) {
            const u64 c = d.num_collections();
            if (c == 0) continue;
            const rt::Range r = rt::proportional_block(c, T, t);
            unsigned char* buf = d.buffer.data();
            for (u64 j = r.begin; j < r.end; ++j) {
                const u64 size = d.collection_sizes[j];
                if (size == 0) continue;
                const u64 first = d.collection_offsets[j];
                reader.read(buf + first, size, d.unique_addresses[j]);
                if (reader.stopped()) return;
                const u64 stamp = d.stamp_base + j + 1;  // 0 marks a slot never written
                walk_collection<LengthSize>(buf, first, size, length_size, row, stride, stamp);
                for (u64 k = d.group_boundaries[j]; k < d.group_boundaries[j + 1]; ++k) {
                    const u32 s = d.sorted_orders[k];
                    const u64 x = d.object_indices[s];
                    if (x < stride && row[x].stamp == stamp) {
                        d.output_offsets[s + 1] = static_cast<std::int64_t>(row[x].length);
                        d.string_offsets[s] = row[x].offset;
                    }
                }
            }
            if (reader.stopped()) return;
        }
    };
    // A lookup row belongs to a thread of this region (team_size(T) rows),
    // never to the thread number of an OpenMP region the call runs in.
    rt::FirstError errors;
    rt::region(T, [&](u64 thread, u64 granted) {
        Slot* row = lookup.row(thread);
        for (u64 t = thread; t < T; t += granted) errors.guard(t, [&] { share(t, row); });
    });
    errors.rethrow();
}

template <class Wake>
void read_collections(Reader<Wake>& reader, std::vector<StringDataset>& sets, u64 T, unsigned length_size,
                      const LookupTable& lookup) {
    if (length_size == 8)
        read_collections_as<8>(reader, sets, T, length_size, lookup);
    else
        read_collections_as<0>(reader, sets, T, length_size, lookup);
}

/// Turns the string lengths at output_offsets[1 … n] into starts; returns the
/// total length. Strings may share heap objects, so the total can exceed the
/// collections; it is summed with an overflow check.
inline u64 cumulative_offsets(StringDataset& d) {
    std::int64_t* out = d.output_offsets;
    u64 total = 0;
    for (u64 s = 1; s <= d.n; ++s) {
        const u64 length = static_cast<u64>(out[s]);
        if (length > static_cast<u64>(INT64_MAX) - total)
            throw std::overflow_error(rt::msg::strings_too_long);
        total += length;
        out[s] = static_cast<std::int64_t>(total);
    }
    return total;
}

/// Copies n bytes with a few fixed-size moves for short strings, the usual
/// case; overlapping moves keep every access inside both ranges.
inline void copy_bytes(unsigned char* dst, const unsigned char* src, u64 n) {
    if (n > 32) {
        std::memcpy(dst, src, n);
    } else if (n >= 16) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

/// Region E: copies every string's bytes from the collection buffer into the
/// result, the strings split over T shares. The result holds at least the
/// total length and every source lies inside its collection, so each copy
/// stays within both.
inline void copy_strings(std::vector<StringDataset>& sets, u64 T) {
    rt::run_shares(T, [&](u64 t) {
        for (StringDataset& d : sets) {
            const rt::Range r = rt::proportional_block(d.n, T, t);
            const unsigned char* buf = d.buffer.data();
            for (u64 s = r.begin; s < r.end; ++s) {
                const std::int64_t start = d.output_offsets[s];
                const u64 length = static_cast<u64>(d.output_offsets[s + 1] - start);
                if (length != 0) copy_bytes(d.output_data + start, buf + d.string_offsets[s], length);
            }
        }
    });
}

}  // namespace sorvane::bulkread
