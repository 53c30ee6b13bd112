"""An output laid over an input in one buffer, at the places the overlap
tests of the modules try: over it (the same array, one entry at either end,
shifted by an entry) and beside it (touching, or a little apart)."""

import numpy as np

from conftest import SENTINEL


def laid_over(source, shape, dtype, offset):
    """(input, output, buffer): a copy of `source` in a new buffer, and an
    array of `shape` and `dtype` over the same buffer that starts `offset`
    bytes after the input (before it, for a negative offset), each aligned to
    its item size; the output's bytes outside the input are SENTINEL. An
    output of the input's dtype and shape at offset 0 is the input itself."""
    source = np.asarray(source)
    dtype = np.dtype(dtype)
    if offset == 0 and (dtype, tuple(shape)) == (source.dtype, source.shape):
        copy = source.copy()
        return copy, copy, copy.reshape(-1).view(np.uint8)
    out_bytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    start_in, start_out = max(0, -offset), max(0, offset)
    memory = np.full(max(start_in + source.nbytes, start_out + out_bytes) + 64, SENTINEL, np.uint8)
    address = memory.ctypes.data
    base = next(b for b in range(64) if (address + b + start_in) % source.itemsize == 0
                and (address + b + start_out) % dtype.itemsize == 0)
    buffer = memory[base:base + max(start_in + source.nbytes, start_out + out_bytes)]
    copy = buffer[start_in:start_in + source.nbytes].view(source.dtype).reshape(source.shape)
    copy[...] = source
    return copy, buffer[start_out:start_out + out_bytes].view(dtype).reshape(shape), buffer


def places_over(in_bytes, out_bytes, step):
    """Offsets of an output of `out_bytes` bytes that shares bytes with an
    input of `in_bytes`, by place; `step` is the larger item size, which both
    sizes are multiples of. A place where the two would not meet (an entry on,
    past an input of one entry) is left out."""
    places = {"same start": 0, "on its last entry": in_bytes - step, "on its first entry": step - out_bytes,
              "an entry on": step}
    return {place: offset for place, offset in places.items() if -out_bytes < offset < in_bytes}


def places_beside(in_bytes, out_bytes):
    """Offsets of an output that shares no byte with the input."""
    return {"just after": in_bytes, "just before": -out_bytes, "a gap after": in_bytes + 64}
