// The widest vector register of the level a module is built for, in 32-bit
// lanes: sixteen with AVX-512 (v4), eight with AVX2 (v3), four with SSE (v2).
// Kernels size their vector types by it: a vector wider than the registers is
// taken apart lane by lane by the compiler. Nothing here touches the
// interpreter.
#pragma once

#include <cstddef>

namespace sorvane::rt {

#if defined(__AVX512F__)
inline constexpr std::size_t kLevelLanes = 16;
#elif defined(__AVX2__)
inline constexpr std::size_t kLevelLanes = 8;
#else
inline constexpr std::size_t kLevelLanes = 4;
#endif

}  // namespace sorvane::rt
