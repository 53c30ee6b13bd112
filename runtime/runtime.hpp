// Everything a module's binding file needs.
#pragma once

#include "function.hpp"
#include "module.hpp"
#include "python.hpp"
