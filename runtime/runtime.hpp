// Everything a module's binding file needs.
#pragma once

#include "capi.hpp"
#include "function.hpp"
#include "kernel.hpp"
#include "messages.hpp"
#include "module.hpp"
#include "threads.hpp"
