// What kernels use of the runtime: views, the bad-input exceptions and
// parallel regions. Nothing here touches the interpreter, so kernels can
// include it freely.
#pragma once

#include "bad_input.hpp"
#include "disjoint.hpp"
#include "located.hpp"
#include "region.hpp"
#include "types.hpp"
#include "view.hpp"
