"""bulkread: whole-dataset reads of a ~1 GB HDF5 file against h5py, warm page
cache. The file is written once to /tmp and reused."""

import os

import h5py
import numpy as np

import smoke
from bench import Case

import sorvane

bulkread = sorvane.load("bulkread")

PATH = smoke.size("/tmp/sorvane-bench-bulkread.h5", "/tmp/sorvane-bench-bulkread-smoke.h5")
VERSION = 1
ROWS, COLS = smoke.size((20_000, 8_000), (2_000, 100))        # float32 matrix, 640 MB
CHUNKED, CHUNK = smoke.size((80_000_000, 1_000_000), (200_000, 10_000))  # int32 in 4 MB chunks, 320 MB
STRINGS = smoke.size(1_000_000, 10_000)


def write_file():
    rng = np.random.default_rng(0)
    with h5py.File(PATH + ".part", "w") as f:
        matrix = f.create_dataset("matrix", (ROWS, COLS), np.float32)
        for r in range(0, ROWS, 2_000):
            matrix[r:r + 2_000] = rng.random((2_000, COLS), np.float32)
        chunked = f.create_dataset("chunked", (CHUNKED,), np.int32, chunks=(CHUNK,))
        for c in range(0, CHUNKED, 10 * CHUNK):
            chunked[c:c + 10 * CHUNK] = rng.integers(0, 1 << 20, 10 * CHUNK, dtype=np.int32)
        lengths = rng.integers(0, 24, STRINGS)
        f.create_dataset("strings", data=[f"gene-{i}-" + "x" * k for i, k in enumerate(lengths)],
                         dtype=h5py.string_dtype())
        f.attrs["version"] = VERSION
    os.replace(PATH + ".part", PATH)


def ensure_file():
    try:
        with h5py.File(PATH, "r") as f:
            if f.attrs.get("version") == VERSION:
                return
    except OSError:
        pass
    write_file()


def u64(values):
    return np.asarray(values, dtype=np.uint64)


NONE = (None,) * 4


def cases():
    ensure_file()
    f = h5py.File(PATH, "r")
    offset_size, length_size = f.id.get_create_plist().get_sizes()
    fd = os.open(PATH, os.O_RDONLY)

    matrix = f["matrix"]
    out = np.empty(matrix.shape, matrix.dtype)
    offsets = u64([matrix.id.get_offset()])
    yield Case("contiguous float32 20000x8000 (640 MB)",
               lambda t: bulkread.read_all_datasets(fd, [out], offsets, *NONE, None, None, length_size, offset_size,
                                                    t),
               lambda: matrix.read_direct(out), "h5py read_direct")

    chunked = f["chunked"]
    target = np.empty(chunked.shape, chunked.dtype)
    infos = [chunked.id.get_chunk_info(i) for i in range(chunked.id.get_num_chunks())]
    chunk_offsets, sizes = u64([i.byte_offset for i in infos]), u64([i.size for i in infos])
    destinations = u64([target.ctypes.data + i.chunk_offset[0] * target.itemsize for i in infos])

    def read_chunks(t):
        bounds = u64([len(infos) * k // t for k in range(t + 1)])
        bulkread.read_all_datasets(fd, None, None, chunk_offsets, sizes, destinations, bounds, None, None,
                                   length_size, offset_size, t)

    yield Case("chunked int32 80M in 4 MB chunks (320 MB)", read_chunks, lambda: chunked.read_direct(target),
               "h5py read_direct")

    strings = f["strings"]
    vlen = (u64([strings.id.get_offset()]), u64([strings.shape[0]]))
    yield Case("1M variable-length strings",
               lambda t: bulkread.read_all_datasets(fd, None, None, *NONE, *vlen, length_size, offset_size, t),
               lambda: strings[()], "h5py dataset[()]")
