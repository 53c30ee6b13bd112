"""The modules built for x86-64-v4 (AVX-512).

Importing this package on a CPU that lacks one of the level's features raises
ImportError, before any of the level's machine code runs."""

from .. import _require_level

_require_level(__name__.rpartition(".")[2])
