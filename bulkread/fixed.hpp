// The first read of a call: contiguous datasets, raw chunks and the element
// arrays of the string datasets, as stored, with no decoding but the split of
// each string element into collection address and object index.
#pragma once

#include <cstdint>
#include <vector>

#include "../runtime/kernel.hpp"
#include "pread.hpp"
#include "strings.hpp"

namespace sorvane::bulkread {

/// One contiguous dataset: `bytes` bytes at file `offset` into `dest`.
struct FixedTarget {
    unsigned char* dest;
    u64 bytes;
    u64 offset;
};

/// The chunk lists, one entry per chunk, and the `parts` + 1 boundaries of
/// the caller's split: part t is chunks [bounds[t], bounds[t + 1]).
struct ChunkLists {
    const u64* offsets;
    const u64* sizes;
    const u64* destinations;  // addresses in this process
    const u64* bounds;
    u64 parts;

    /// The chunks of share t of T: parts [⌊parts·t/T⌋, ⌊parts·(t+1)/T⌋) of
    /// the caller's split, whose chunks adjoin (the bounds never decrease).
    rt::Range share(u64 t, u64 T) const {
        const rt::Range p = rt::proportional_block(parts, T, t);
        return {static_cast<std::size_t>(bounds[p.begin]), static_cast<std::size_t>(bounds[p.end])};
    }
};

/// Region A. Every contiguous dataset is cut into T proportional byte slices;
/// chunks follow the caller's boundaries, whole parts of its split per share; string datasets of more than 9,999
/// elements are cut into T element ranges, smaller ones go whole to the shares
/// in proportional blocks of `small`. A share stops at its next test once any
/// thread was interrupted or recorded a failure.
template <class Wake>
void read_phase_a(Reader<Wake>& reader, u64 T, const std::vector<FixedTarget>& fixed, const ChunkLists& chunks,
                  std::vector<StringDataset>& sets, const std::vector<u32>& large, const std::vector<u32>& small,
                  unsigned offset_size) {
    const u64 ref = offset_size + 8;
    rt::run_shares(T, [&](u64 t) {
        if (reader.stopped()) return;
        for (const FixedTarget& f : fixed) {
            const rt::Range r = rt::proportional_block(f.bytes, T, t);
            if (r.begin < r.end) reader.read(f.dest + r.begin, r.end - r.begin, f.offset, r.begin);
            if (reader.stopped()) return;
        }
        if (reader.stopped()) return;
        const rt::Range parts = chunks.bounds ? chunks.share(t, T) : rt::Range{0, 0};
        for (u64 j = parts.begin; j < parts.end; ++j) {
            const u64 size = chunks.sizes[j];
            if (size > 0)
                reader.read(reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(chunks.destinations[j])),
                            size, chunks.offsets[j]);
            if (reader.stopped()) return;
        }
        if (reader.stopped()) return;
        for (u32 i : large) {
            StringDataset& d = sets[i];
            const rt::Range r = rt::proportional_block(d.n, T, t);
            if (r.begin < r.end)
                reader.read(d.raw.data() + r.begin * ref, (r.end - r.begin) * ref, d.file_offset, r.begin * ref);
            if (reader.stopped()) return;
            split_elements(d, r.begin, r.end, offset_size);
        }
        if (reader.stopped()) return;
        const rt::Range mine = rt::proportional_block(small.size(), T, t);
        for (u64 k = mine.begin; k < mine.end; ++k) {
            StringDataset& d = sets[small[k]];
            reader.read(d.raw.data(), d.n * ref, d.file_offset);
            if (reader.stopped()) return;
            split_elements(d, 0, d.n, offset_size);
        }
    });
}

}  // namespace sorvane::bulkread
