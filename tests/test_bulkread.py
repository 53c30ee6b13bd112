"""bulkread.read_all_datasets against h5py on real files, hand-built global
heaps for the decoding rules, argument checks, read failures and retries
(through an LD_PRELOAD shim of pread64), Ctrl-C, and damaged files."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading

import h5py
import numpy as np
import pytest

from conftest import (BEST, SENTINEL, THREADS, laid_over_at, load, places_beside, places_over, run_python,
                      traceback_names)

bulkread = load("bulkread")
read_all_datasets = bulkread.read_all_datasets

U64 = np.uint64


def u64(values):
    return np.asarray(values, dtype=U64).reshape(-1)


def call(fd, arrays=None, offsets=(), chunks=None, vlen=(), length_size=8, offset_size=8, num_threads=1,
         bounds=None):
    """chunks: (file offsets, sizes, destination arrays); vlen: [(offset, n)]."""
    if chunks is None:
        chunk_args = (None, None, None, bounds)
    else:
        offs, sizes, dests = chunks
        if bounds is None:
            bounds = [len(offs) * t // num_threads for t in range(num_threads + 1)]
        chunk_args = (u64(offs), u64(sizes), u64([d.ctypes.data for d in dests]), u64(bounds))
    return read_all_datasets(fd, arrays, u64(offsets), *chunk_args, u64([v[0] for v in vlen]),
                             u64([v[1] for v in vlen]), length_size, offset_size, num_threads)


def strings_of(offsets, data):
    assert offsets.dtype == np.int64 and data.dtype == np.uint8 and offsets[0] == 0
    return [data[offsets[s]:offsets[s + 1]].tobytes() for s in range(len(offsets) - 1)]


@pytest.fixture
def fd_of():
    fds = []

    def open_(path):
        fds.append(os.open(path, os.O_RDONLY))
        return fds[-1]

    yield open_
    for fd in fds:
        os.close(fd)


# ---------------------------------------------------------------- real files

def mixed_strings(rng, n):
    pool = ["", "a", "héllo wörld", "数据集", "x" * 70, "y" * 5000, "ok\n"]
    picks = rng.integers(0, len(pool) + 3, n)
    return [pool[p] if p < len(pool) else f"s{i}" * (p - len(pool) + 1) for i, p in enumerate(picks)]


def write_file(path, sizes, rng):
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    with h5py.File(h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)) as f:
        f["f64"] = rng.standard_normal((37, 11))
        f["i32"] = rng.integers(-(2**31), 2**31, 1001, dtype=np.int32)
        f["u8"] = np.array([7, 8, 9], np.uint8)  # fewer bytes than threads
        f.create_dataset("empty", shape=(0,), dtype=np.float32)
        f.create_dataset("chunked", data=rng.integers(-999, 999, (100, 30), dtype=np.int16), chunks=(16, 8))
        string = h5py.string_dtype()
        f.create_dataset("s0", shape=(0,), dtype=string)
        f.create_dataset("s1", data=["é"], dtype=string)
        f.create_dataset("small", data=mixed_strings(rng, 700), dtype=string)
        f.create_dataset("s9999", data=mixed_strings(rng, 9999), dtype=string)
        f.create_dataset("s10000", data=mixed_strings(rng, 10000), dtype=string)


class Layout:
    """Where h5py put each dataset, and what it reads back."""

    def __init__(self, path):
        self.path = path
        with h5py.File(path, "r") as f:
            self.offset_size, self.length_size = f.id.get_create_plist().get_sizes()
            self.fixed = {k: (f[k].id.get_offset() or 0, f[k][()]) for k in ("f64", "i32", "u8", "empty")}
            c = f["chunked"]
            infos = [c.id.get_chunk_info(i) for i in range(c.id.get_num_chunks())]
            self.chunks = [(i.byte_offset, i.size, c.id.read_direct_chunk(i.chunk_offset)[1]) for i in infos]
            self.strings = {k: (f[k].id.get_offset() or 0, list(f[k][()])) for k in ("s0", "s1", "small", "s9999",
                                                                                    "s10000")}


@pytest.fixture(scope="module", params=[(8, 8), (4, 4)], ids=["sizes8", "sizes4"])
def layout(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("h5") / "data.h5"
    write_file(path, request.param, np.random.default_rng(7))
    return Layout(path)


@pytest.mark.parametrize("T", THREADS)
def test_reads_match_h5py(layout, fd_of, T):
    fixed = [np.empty_like(ref) for _, ref in layout.fixed.values()]
    dests = [np.full(size, 0xAB, np.uint8) for _, size, _ in layout.chunks]
    chunks = ([c[0] for c in layout.chunks], [c[1] for c in layout.chunks], dests)
    vlen = [(off, len(ref)) for off, ref in layout.strings.values()]
    offsets_out, data_out = call(fd_of(layout.path), fixed, [off for off, _ in layout.fixed.values()], chunks, vlen,
                                 layout.length_size, layout.offset_size, T)
    for got, (_, ref) in zip(fixed, layout.fixed.values()):
        assert got.tobytes() == ref.tobytes()
    for got, (_, _, raw) in zip(dests, layout.chunks):
        assert got.tobytes() == raw
    assert len(offsets_out) == len(data_out) == len(vlen)
    for offsets, data, (_, ref) in zip(offsets_out, data_out, layout.strings.values()):
        assert strings_of(offsets, data) == ref
    assert len(offsets_out[0]) == 1 and len(data_out[0]) == 0  # no strings


@pytest.mark.parametrize("T", [1, 3])
def test_nothing_to_read(T):
    assert call(-1, None, num_threads=T) == ([], [])


def test_a_huge_thread_count_without_chunks_runs_only_the_shares_with_work(layout):
    # Without chunks no phase splits more finely than its largest dataset:
    # 2^32 - 1 shares would otherwise each run, empty, in every phase.
    fixed = [np.empty_like(ref) for _, ref in layout.fixed.values()]
    vlen = [(off, len(ref)) for off, ref in layout.strings.values()]
    code = f"""
        import os
        import numpy as np
        from sorvane.{BEST} import bulkread
        fd = os.open({str(layout.path)!r}, os.O_RDONLY)
        fixed = [np.zeros({[a.shape for a in fixed]!r}[i], dtype) for i, dtype in enumerate({[a.dtype.str for a in fixed]!r})]
        u64 = lambda v: np.array(v, np.uint64)
        results = []
        for T in (1, 2**32 - 1):
            arrays = [a.copy() for a in fixed]
            offsets, data = bulkread.read_all_datasets(fd, arrays, u64({[off for off, _ in layout.fixed.values()]!r}),
                                                       None, None, None, None, u64({[v[0] for v in vlen]!r}),
                                                       u64({[v[1] for v in vlen]!r}), {layout.length_size},
                                                       {layout.offset_size}, T)
            results.append(([a.tobytes() for a in arrays], [o.tobytes() for o in offsets],
                            [d[:o[-1]].tobytes() for o, d in zip(offsets, data)]))
        assert results[0] == results[1]
        print("same")
    """
    result = run_python(code, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["same"]


def test_module_names():
    assert bulkread.threading is threading
    assert bulkread.set_wakeup_fd is signal.set_wakeup_fd
    assert bulkread.socketpair is socket.socketpair and not hasattr(bulkread, "os")


def test_socketpair_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(bulkread, "socketpair", lambda: (1, 2, 3))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$") as excinfo:
        call(-1)
    assert traceback_names(excinfo)[-1] == f"sorvane.{BEST}.bulkread.read_all_datasets"


def test_off_the_main_thread(layout, fd_of):
    # set_wakeup_fd refuses other threads, so this passes only if none is installed.
    off, ref = layout.strings["small"]
    result = {}
    fd = fd_of(layout.path)
    worker = threading.Thread(target=lambda: result.update(
        r=call(fd, vlen=[(off, len(ref))], length_size=layout.length_size, offset_size=layout.offset_size,
               num_threads=2)))
    worker.start()
    worker.join()
    assert strings_of(result["r"][0][0], result["r"][1][0]) == ref


# ---------------------------------------------------------------- hand-built heaps

def collection(objects, length_size=8, size=None):
    """A global heap collection holding (index, data) objects, then free space."""
    header = 16  # both headers are padded to 8 bytes
    body = b""
    for index, data in objects:
        body += (struct.pack("<HHI", index, 1, 0) + len(data).to_bytes(length_size, "little")).ljust(header, b"\0")
        body += data + bytes(-len(data) % 8)
    natural = header + len(body) + header
    size = natural if size is None else size
    head = (b"GCOL" + bytes([1, 0, 0, 0]) + size.to_bytes(length_size, "little")).ljust(header, b"\0")
    return (head + body).ljust(natural, b"\0")


def heap_file(path, elements, collections, offset_size=8):
    """Elements (address, index) at offset 0, collections at their addresses."""
    image = bytearray()
    for address, index in elements:
        image += struct.pack("<I", 1) + address.to_bytes(offset_size, "little") + struct.pack("<I", index)
    for address, data in collections.items():
        image = image.ljust(address, b"\0")
        image[address:address + len(data)] = data
    path.write_bytes(bytes(image))
    return path


A, B = 1024, 2048
HEAPS = {
    "nul ends a string": (
        [(A, 1), (A, 2), (A, 3), (A, 4)],
        {A: collection([(1, b"abc\0"), (2, b"xyz"), (3, b""), (4, b"\0")])},
        [b"abc", b"xyz", b"", b""]),
    "walk ends at index 0": (
        [(A, 1), (A, 2)],
        {A: collection([(1, b"a"), (0, b"zz"), (2, b"b")])},
        [b"a", b""]),
    "object past the end": (
        [(A, 1), (A, 2)],
        {A: collection([(1, b"a"), (2, b"b" * 40)], size=16 + 24 + 16 + 20)},
        [b"a", b""]),
    "collection smaller than two headers": (
        [(A, 1)],
        {A: collection([(1, b"a")], size=20)},
        [b""]),
    "null reference and index 0": (
        [(0, 1), (A, 0), (A, 1)],
        {A: collection([(1, b"one")])},
        [b"", b"", b"one"]),
    "absent object is empty, not an earlier collection's": (
        [(A, 2), (B, 2), (B, 1)],
        {A: collection([(1, b"one"), (2, b"two")]), B: collection([(1, b"uno")])},
        [b"two", b"", b"uno"]),
    "indices beyond 16 bits": (
        [(A, 65537), (A, 0xFFFFFFFF), (A, 1)],
        {A: collection([(1, b"one")])},
        [b"", b"", b"one"]),
    "shared objects outgrow the collections": (
        [(A, 1)] * 6,
        {A: collection([(1, b"0123456789abcdef")])},
        [b"0123456789abcdef"] * 6),
    "addresses out of order": (
        [(B, 1), (A, 1), (B, 2), (A, 2)],
        {A: collection([(1, b"a1"), (2, b"a2")]), B: collection([(1, b"b1"), (2, b"b2")])},
        [b"b1", b"a1", b"b2", b"a2"]),
}


@pytest.mark.parametrize("T", [1, 3])
@pytest.mark.parametrize("case", HEAPS)
def test_heap_decoding(tmp_path, fd_of, case, T):
    elements, collections, expected = HEAPS[case]
    path = heap_file(tmp_path / "heap.bin", elements, collections)
    (offsets,), (data,) = call(fd_of(path), vlen=[(0, len(elements))], num_threads=T)
    assert strings_of(offsets, data) == expected
    assert len(data) >= sum(map(len, expected))


def test_data_array_spans_the_collections(tmp_path, fd_of):
    path = heap_file(tmp_path / "heap.bin", [(A, 1)], {A: collection([(1, b"hello")], size=600)})
    with open(path, "ab") as f:
        f.write(bytes(1024))
    (offsets,), (data,) = call(fd_of(path), vlen=[(0, 1)])
    assert offsets.tolist() == [0, 5] and len(data) == 600 and data[:5].tobytes() == b"hello"


@pytest.mark.parametrize("offset_size,length_size", [(4, 2), (2, 4), (1, 1), (3, 5)])
def test_narrow_sizes(tmp_path, fd_of, offset_size, length_size):
    objects = [(1, b"first\0"), (2, b"second")]
    path = heap_file(tmp_path / "heap.bin", [(200, 2), (200, 1)], {200: collection(objects, length_size)},
                     offset_size)
    (offsets,), (data,) = call(fd_of(path), vlen=[(0, 2)], length_size=length_size, offset_size=offset_size)
    assert strings_of(offsets, data) == [b"second", b"first"]


@pytest.mark.parametrize("collections,error,message", [
    ({A: collection([(1, b"a")], size=1 << 40)}, EOFError, "pread() reached unexpected EOF"),
    ({A: collection([(1, b"a")], size=2 ** 64 - 8)}, EOFError, "pread() reached unexpected EOF"),
    ({A: collection([(1, b"a")], size=B - A + 8), B: collection([(1, b"b")])}, ValueError,
     "global heap collection at file offset 2048 overlaps the one before it"),
], ids=["past the end", "size near 2**64", "overlapping"])
def test_damaged_collection_sizes(tmp_path, fd_of, collections, error, message):
    path = heap_file(tmp_path / "heap.bin", [(a, 1) for a in collections], collections)
    with pytest.raises(error) as excinfo:
        call(fd_of(path), vlen=[(0, len(collections))])
    assert str(excinfo.value) == message


# ---------------------------------------------------------------- argument checks

def base_args():
    return dict(fd=-1, large_fixed_arrays=None, large_fixed_file_offsets=None, chunk_file_offsets=None,
                chunk_byte_sizes=None, chunk_destinations=None, chunk_thread_boundaries=None,
                vlen_file_offsets=None, vlen_num_strings=None, length_size=8, offset_size=8, num_threads=2)


class Shifted(np.ndarray):
    @property
    def nbytes(self):
        return 2 * super().nbytes


def read_only():
    a = np.zeros(4)
    a.flags.writeable = False
    return a


CHUNK_LISTS = ("chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations", "chunk_thread_boundaries")


def sharing(name):
    """One chunk of no bytes over two threads, and a contiguous dataset read
    into the last word of chunk list `name` and the spare word after it."""
    lists = dict(chunk_file_offsets=u64([0, 7]), chunk_byte_sizes=u64([0, 7]), chunk_destinations=u64([0, 7]),
                 chunk_thread_boundaries=u64([0, 1, 1, 7]))
    return {**{k: v[:-1] for k, v in lists.items()}, "large_fixed_arrays": [lists[name][-2:]],
            "large_fixed_file_offsets": u64([0])}


BAD_ARGUMENTS = [
    (dict(num_threads=0), ValueError, "num_threads must be at least 1"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(length_size=0), ValueError, "length_size = 0 is outside [1, 8]"),
    (dict(offset_size=9), ValueError, "offset_size = 9 is outside [1, 8]"),
    (dict(large_fixed_arrays=(np.zeros(1),)), TypeError,
     "Argument 'large_fixed_arrays' has incorrect type (expected list, got tuple)"),
    (dict(large_fixed_file_offsets=u64([0])), TypeError, "'NoneType' object is not subscriptable"),
    (dict(large_fixed_arrays=[np.zeros(1)], large_fixed_file_offsets=u64([0, 8])), ValueError,
     "large_fixed_arrays has 1 entries; at least 2 are needed"),
    (dict(large_fixed_arrays=[read_only()], large_fixed_file_offsets=u64([0])), ValueError,
     "large_fixed_arrays[0] is read-only"),
    (dict(large_fixed_arrays=[np.zeros((4, 4))[:, 1]], large_fixed_file_offsets=u64([0])), ValueError,
     "large_fixed_arrays[0] is not C-contiguous"),
    (dict(large_fixed_arrays=[np.empty(2, object)], large_fixed_file_offsets=u64([0])), ValueError,
     "large_fixed_arrays[0] has dtype object, which holds Python objects"),
    (dict(large_fixed_arrays=[np.zeros(4).view(Shifted)], large_fixed_file_offsets=u64([0])), ValueError,
     "large_fixed_arrays[0] has nbytes 64; its buffer has 32 bytes"),
    (dict(large_fixed_arrays=[None], large_fixed_file_offsets=u64([0])), AttributeError, None),
    (dict(large_fixed_arrays=[memoryview(bytearray(8))], large_fixed_file_offsets=u64([0])), TypeError,
     "Cannot convert memoryview to numpy.ndarray"),
    # Items that are not arrays are refused before their attributes are read.
    (dict(large_fixed_arrays=[bytearray(8)], large_fixed_file_offsets=u64([0])), TypeError,
     "Cannot convert bytearray to numpy.ndarray"),
    (dict(large_fixed_arrays=[[0.0] * 4], large_fixed_file_offsets=u64([0])), TypeError,
     "Cannot convert list to numpy.ndarray"),
    (dict(large_fixed_arrays=[np.zeros(1), 7], large_fixed_file_offsets=u64([0, 8])), TypeError,
     "Cannot convert int to numpy.ndarray"),
    (dict(chunk_file_offsets=u64([0, 0]), chunk_byte_sizes=u64([1]), chunk_destinations=u64([0, 0])), ValueError,
     "chunk_byte_sizes has 1 entries; at least 2 are needed"),
    (dict(chunk_file_offsets=u64([0, 0]), chunk_byte_sizes=u64([1, 1]), chunk_destinations=u64([0])), ValueError,
     "chunk_destinations has 1 entries; at least 2 are needed"),
    (dict(chunk_file_offsets=u64([0]), chunk_byte_sizes=u64([1]), chunk_destinations=u64([0]),
          chunk_thread_boundaries=u64([0, 1])), ValueError,
     "chunk_thread_boundaries has 2 entries; at least 3 are needed"),
    (dict(chunk_file_offsets=u64([0, 0]), chunk_byte_sizes=u64([1, 1]), chunk_destinations=u64([0, 0]),
          chunk_thread_boundaries=u64([0, 2, 1])), ValueError,
     "chunk_thread_boundaries[2] = 1 is below the entry before it (2)"),
    (dict(chunk_file_offsets=u64([0]), chunk_byte_sizes=u64([1]), chunk_destinations=u64([0]),
          chunk_thread_boundaries=u64([0, 1, 2])), ValueError, "chunk_thread_boundaries[2] = 2 is outside [0, 2)"),
    (dict(chunk_thread_boundaries=u64([0, 0])), ValueError,
     "chunk_thread_boundaries has 2 entries; at least 3 are needed"),
    (dict(vlen_file_offsets=u64([0, 0]), vlen_num_strings=u64([1])), ValueError,
     "vlen_num_strings has 1 entries; at least 2 are needed"),
    (dict(vlen_file_offsets=u64([0]), vlen_num_strings=u64([2**32])), ValueError,
     "vlen_num_strings[0] = 4294967296 is outside [0, 4294967296)"),
    (dict(vlen_file_offsets=np.zeros(1, np.int64)), ValueError, None),
    # The chunk lists are read, as checked, after contiguous datasets were written.
    *[(sharing(name), ValueError, f"large_fixed_arrays[0] shares memory with {name}") for name in CHUNK_LISTS],
]


@pytest.mark.parametrize("changes,error,message", BAD_ARGUMENTS)
def test_bad_arguments(changes, error, message):
    # fd -1 would fail any read, so these errors come before reading.
    with pytest.raises(error) as excinfo:
        read_all_datasets(**{**base_args(), **changes})
    if message is not None:
        assert str(excinfo.value) == message


# Contiguous datasets read into arrays over one buffer of 64 bytes, by
# (start, end) byte ranges, with the message the first overlap gives.
OVERLAPPING_TARGETS = [
    ([(0, 16), (0, 16)], "large_fixed_arrays[1] shares memory with large_fixed_arrays[0]"),
    ([(16, 32), (8, 24)], "large_fixed_arrays[1] shares memory with large_fixed_arrays[0]"),
    ([(32, 48), (0, 8), (24, 40)], "large_fixed_arrays[2] shares memory with large_fixed_arrays[0]"),
    # The lowest earlier one is named, wherever it lies.
    ([(40, 48), (8, 16), (0, 56)], "large_fixed_arrays[2] shares memory with large_fixed_arrays[0]"),
    ([(40, 48), (8, 16), (0, 24)], "large_fixed_arrays[2] shares memory with large_fixed_arrays[1]"),
    ([(0, 8), (8, 16), (16, 24), (56, 64), (12, 20)], "large_fixed_arrays[4] shares memory with large_fixed_arrays[1]"),
]


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("ranges, message", OVERLAPPING_TARGETS)
def test_contiguous_datasets_over_each_other_are_refused_before_any_read(tmp_path, fd_of, ranges, message,
                                                                         num_threads):
    # One dataset read over another would lose it.
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(64)))
    buffer = np.full(64, SENTINEL, np.uint8)
    with pytest.raises(ValueError) as excinfo:
        call(fd_of(path), [buffer[a:b] for a, b in ranges], [0] * len(ranges), num_threads=num_threads)
    assert str(excinfo.value) == message
    assert (buffer == SENTINEL).all()


@pytest.mark.parametrize("num_threads", [1, 2])
def test_contiguous_datasets_side_by_side_or_empty_are_read(tmp_path, fd_of, num_threads):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(64)))
    buffer = np.full(64, SENTINEL, np.uint8)
    arrays = [buffer[8:16], buffer[0:8], buffer[8:8], buffer[16:16], buffer[16:24]]
    assert call(fd_of(path), arrays, [0, 8, 0, 0, 32], num_threads=num_threads) == ([], [])
    assert buffer[:24].tolist() == [*range(8, 16), *range(8), *range(32, 40)]
    assert (buffer[24:] == SENTINEL).all()


def every_list(path_chunk):
    """The seven lists of a call on the file of 64 bytes 0 … 63: one contiguous
    dataset of 16 bytes at 0, one chunk of 8 bytes at 16 into `path_chunk`, one
    string dataset of no strings; two threads."""
    return dict(large_fixed_file_offsets=u64([0]), chunk_file_offsets=u64([16]), chunk_byte_sizes=u64([8]),
                chunk_destinations=u64([path_chunk.ctypes.data]), chunk_thread_boundaries=u64([0, 1, 1]),
                vlen_file_offsets=u64([0]), vlen_num_strings=u64([0]))


LIST_BYTES = {name: v.nbytes for name, v in every_list(np.zeros(1)).items()}
# A dataset of 16 bytes over each list, wherever that shares a byte with it.
DATASET_OVER_A_LIST = [(name, place) for name, size in LIST_BYTES.items() for place in places_over(size, 16, 8)]


def read_with_dataset_at(tmp_path, fd_of, name, offset):
    """The call with its dataset laid `offset` bytes after a copy of list
    `name`; returns the dataset, the chunk memory and the shared buffer."""
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(64)))
    chunk = np.full(8, SENTINEL, np.uint8)
    lists = every_list(chunk)
    lists[name], dataset, buffer = laid_over_at(lists[name], (2,), np.uint64, offset)
    return lambda: read_all_datasets(fd_of(path), [dataset], *lists.values(), 8, 8, 2), dataset, chunk, buffer


@pytest.mark.parametrize("name, place", DATASET_OVER_A_LIST)
def test_a_dataset_over_any_list_is_refused_before_any_read(tmp_path, fd_of, name, place):
    # The chunk lists are read while datasets are written, and a dataset read
    # over any list would rewrite what the caller passed.
    call_, _, chunk, buffer = read_with_dataset_at(tmp_path, fd_of, name, places_over(LIST_BYTES[name], 16, 8)[place])
    before = buffer.copy()
    with pytest.raises(ValueError) as excinfo:
        call_()
    assert str(excinfo.value) == f"large_fixed_arrays[0] shares memory with {name}"
    assert buffer.tobytes() == before.tobytes() and (chunk == SENTINEL).all()


@pytest.mark.parametrize("place", list(places_beside(8, 16)))
@pytest.mark.parametrize("name", list(LIST_BYTES))
def test_a_dataset_beside_a_list_is_read(tmp_path, fd_of, name, place):
    call_, dataset, chunk, _ = read_with_dataset_at(tmp_path, fd_of, name, places_beside(LIST_BYTES[name], 16)[place])
    offsets, data = call_()
    assert dataset.view(np.uint8).tolist() == list(range(16)) and chunk.tolist() == list(range(16, 24))
    assert [o.tolist() for o in offsets] == [[0]] and [d.size for d in data] == [0]


# ---------------------------------------------------------------- read failures

def test_range_past_the_end(tmp_path, fd_of):
    path = tmp_path / "short.bin"
    path.write_bytes(bytes(range(100)))
    out = np.zeros(64, np.uint8)
    with pytest.raises(EOFError) as excinfo:
        call(fd_of(path), [out], [50])
    assert str(excinfo.value) == "pread() reached unexpected EOF"
    assert out[:50].tolist() == list(range(50, 100)) and not out[50:].any()


@pytest.mark.parametrize("where,position", [
    ("heap address", 2**63 - 1), ("heap address", 2**63 - 8), ("contiguous", 2**63 - 1), ("chunk", 2**64 - 4),
    ("elements", 2**63 - 8),
])
def test_positions_past_the_largest_file_offset(tmp_path, fd_of, where, position):
    # Such a range lies past the end of every file: the error of any other
    # range past the end, not pread's EINVAL.
    path = tmp_path / "strings.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("s", data=["abc", "de"], dtype=h5py.string_dtype())
        f["x"] = np.arange(8, dtype=np.uint8)
        elements, contiguous = f["s"].id.get_offset(), f["x"].id.get_offset()
    vlen, fixed, chunks = [(elements, 2)], ([], []), None
    if where == "heap address":
        image = bytearray(path.read_bytes())
        image[elements + 4:elements + 12] = position.to_bytes(8, "little")
        path.write_bytes(bytes(image))
    elif where == "elements":
        vlen = [(position, 2)]
    elif where == "contiguous":
        fixed = ([np.zeros(8, np.uint8)], [position])
    else:
        chunks = ([contiguous, position], [8, 8], [np.zeros(8, np.uint8), np.zeros(8, np.uint8)])
    with pytest.raises(EOFError) as excinfo:
        call(fd_of(path), *fixed, chunks, vlen)
    assert str(excinfo.value) == "pread() reached unexpected EOF"


def test_bad_descriptor():
    fd = 1 << 30  # never open
    with pytest.raises(OSError) as excinfo:
        call(fd, [np.zeros(8)], [0], num_threads=3)
    assert str(excinfo.value) == "pread() failed: " + os.strerror(9)
    assert excinfo.value.errno is None
    assert call(fd, [], [], num_threads=3) == ([], [])


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

/* SHIM_AT=o SHIM_ERRNO=e SHIM_COUNT=n: the first n reads at offset o fail with e.
   SHIM_SIGINT_AT=o: a read at o raises SIGINT, then reads.
   SHIM_EBADF_AT=o: a read at o waits for that read, then fails with EBADF. */
static atomic_int failures, sigint_done;

static long env(const char* name) {
    const char* v = getenv(name);
    return v ? atol(v) : -1;
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    if (offset == env("SHIM_AT") && atomic_fetch_add(&failures, 1) < env("SHIM_COUNT")) {
        errno = (int)env("SHIM_ERRNO");
        return -1;
    }
    if (offset == env("SHIM_SIGINT_AT")) {
        raise(SIGINT);
        ssize_t got = real(fd, buf, count, offset);
        atomic_store(&sigint_done, 1);
        return got;
    }
    if (offset == env("SHIM_EBADF_AT")) {
        for (int i = 0; i < 120000 && !atomic_load(&sigint_done); ++i) usleep(1000);
        errno = EBADF;
        return -1;
    }
    return real(fd, buf, count, offset);
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return pread64(fd, buf, count, offset); }
"""

SCENARIO = """
import os, signal, socket, sys
import numpy as np
sys.path[:0] = {path!r}
from conftest import load
bulkread = load("bulkread")
caught = []
signal.signal(signal.SIGINT, lambda *a: caught.append(a[0]))
r, w = socket.socketpair()
r.setblocking(False)
w.setblocking(False)
signal.set_wakeup_fd(w.fileno())
fds = len(os.listdir("/proc/self/fd"))
fd = os.open({file!r}, os.O_RDONLY)
out = np.zeros(64, np.uint8)
u = lambda v: np.array(v, np.uint64)
try:
    bulkread.read_all_datasets(fd, [out], u([0]), None, None, None, None, None, None, 8, 8, {threads})
    outcome = "ok" if out.tolist() == list(range(64)) else "wrong bytes"
except BaseException as e:
    outcome = f"{{type(e).__name__}}: {{e}} errno={{getattr(e, 'errno', None)}}"
os.close(fd)
restored = signal.set_wakeup_fd(-1) == w.fileno()
try:
    r.recv(1)
    quiet = False
except BlockingIOError:
    quiet = True
print(outcome, "|", restored, quiet, len(os.listdir("/proc/self/fd")) == fds, caught)
"""

SCENARIOS = {
    "EINTR is retried without limit": (dict(SHIM_AT=0, SHIM_ERRNO=4, SHIM_COUNT=200), 1, "ok", []),
    "50 EAGAIN are retried": (dict(SHIM_AT=0, SHIM_ERRNO=11, SHIM_COUNT=50), 1, "ok", []),
    "the 51st EAGAIN fails": (dict(SHIM_AT=0, SHIM_ERRNO=11, SHIM_COUNT=51), 1,
                              "OSError: pread() failed: " + os.strerror(11) + " errno=None", []),
    "6 EIO are retried": (dict(SHIM_AT=0, SHIM_ERRNO=5, SHIM_COUNT=6), 1, "ok", []),
    "the 7th EIO fails": (dict(SHIM_AT=0, SHIM_ERRNO=5, SHIM_COUNT=7), 1,
                          "OSError: pread() failed: " + os.strerror(5) + " errno=None", []),
    "Ctrl-C during a read": (dict(SHIM_SIGINT_AT=0), 1, "KeyboardInterrupt:  errno=None", [2]),
    "Ctrl-C wins over a failure": (dict(SHIM_SIGINT_AT=0, SHIM_EBADF_AT=32), 2, "KeyboardInterrupt:  errno=None",
                                   [2]),
}


@pytest.fixture(scope="module")
def scenario_results(tmp_path_factory):
    """Runs every shim scenario at once (retries sleep up to 1.3 s each)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the pread64 shim")
    where = tmp_path_factory.mktemp("shim")
    shim = where / "shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(shim), "-x", "c", "-", "-ldl"], input=SHIM.encode(),
                   check=True)
    data = where / "data.bin"
    data.write_bytes(bytes(range(64)))
    here = [os.path.dirname(os.path.abspath(__file__))] + sys.path
    running = {}
    for name, (env, threads, _, _) in SCENARIOS.items():
        full = dict(os.environ, **{k: str(v) for k, v in env.items()})
        full["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
        code = textwrap.dedent(SCENARIO.format(path=here, file=str(data), threads=threads))
        running[name] = subprocess.Popen([sys.executable, "-c", code], env=full, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
    results = {}
    for name, proc in running.items():
        out, err = proc.communicate(timeout=600)
        results[name] = (proc.returncode, out.strip(), err)
    return results


@pytest.mark.teams
@pytest.mark.parametrize("name", SCENARIOS)
def test_retries_and_interrupts(scenario_results, name):
    code, out, err = scenario_results[name]
    assert code == 0, err
    _, _, outcome, caught = SCENARIOS[name]
    # The previous wake-up descriptor is back, got no byte, and no descriptor leaked.
    assert out == f"{outcome} | True True True {caught}"


# ---------------------------------------------------------------- damaged files

CORRUPTION = """
import os, sys
import numpy as np
sys.path[:0] = {path!r}
from conftest import load
read = load("bulkread").read_all_datasets
path, regions, vlen, sizes = {path_file!r}, {regions!r}, {vlen!r}, {sizes!r}
rng = np.random.default_rng(5)
fd = os.open(path, os.O_RDWR)
original = os.pread(fd, os.fstat(fd).st_size, 0)
counts = {{}}
for trial in range(1200):
    flips = []
    for _ in range(rng.integers(1, 6)):
        start, end = regions[rng.integers(len(regions))]
        at = int(rng.integers(start, end))
        value = int(rng.choice([0, 0xFF, rng.integers(256)]))
        flips.append(at)
        os.pwrite(fd, bytes([value]), at)
    try:
        offsets, data = read(fd, None, None, None, None, None, None, np.array([v[0] for v in vlen], np.uint64),
                             np.array([v[1] for v in vlen], np.uint64), sizes[1], sizes[0], 1 + trial % 3)
        for o, d in zip(offsets, data):
            assert o[0] == 0 and (np.diff(o) >= 0).all() and o[-1] <= len(d)
        outcome = "ok"
    except (EOFError, OSError, ValueError, OverflowError, MemoryError) as e:
        outcome = type(e).__name__
    counts[outcome] = counts.get(outcome, 0) + 1
    for at in flips:
        os.pwrite(fd, original[at:at + 1], at)
print(sorted(counts.items()))
"""


def test_damaged_files_never_crash(layout, tmp_path):
    path = tmp_path / "damaged.h5"
    shutil.copy(layout.path, path)
    ref, size_at = layout.offset_size + 8, slice(8, 8 + layout.length_size)
    vlen = [(layout.strings[k][0], len(layout.strings[k][1])) for k in ("s1", "small")]
    regions = [(off, off + ref * n) for off, n in vlen]
    raw = path.read_bytes()
    for off, n in vlen:  # and the collections the elements point to
        elements = [raw[e:e + ref] for e in range(off, off + ref * n, ref)]
        for address in {int.from_bytes(e[4:ref - 4], "little") for e in elements} - {0}:
            end = address + int.from_bytes(raw[address:][size_at], "little")
            regions.append((address, end))
            regions.append((address + 8, address + 8 + layout.length_size))
            at = address + 16
            while at + 16 <= end and raw[at:at + 2] != b"\0\0":  # object headers: index and size
                regions += [(at, at + 2), (at + 8, at + 8 + layout.length_size)]
                at += 16 + -(-int.from_bytes(raw[at:][size_at], "little") // 8) * 8
    here = [os.path.dirname(os.path.abspath(__file__))] + sys.path
    code = CORRUPTION.format(path=here, path_file=str(path), regions=regions, vlen=vlen,
                             sizes=(layout.offset_size, layout.length_size))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "'ok'" in proc.stdout and "EOFError" in proc.stdout
