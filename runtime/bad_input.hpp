// The exceptions that guard against bad input, one wording everywhere. Kernels
// throw them; the binding layer turns them into ValueError (IndexError for the
// gathers). Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace sorvane::rt {

/// "name has 5 entries; at least 11 are needed"
std::invalid_argument too_short(const char* name, std::size_t have, std::size_t need);
/// "mt_genes has 5 entries; at least 13 are needed for indices[1] = 12", for
/// an array indexed by the entries of another
std::invalid_argument too_short_for(const char* name, std::size_t have, const char* by, std::size_t pos,
                                    unsigned long long value);
/// "name has 7 entries; exactly 6 are needed"
std::invalid_argument wrong_length(const char* name, std::size_t have, std::size_t need);
/// "indptr has 5 entries; exactly 4 are needed for num_cells = 3: pass …",
/// for an array whose length another argument fixes, with the likely fix
std::invalid_argument wrong_length_fix(const char* name, std::size_t have, std::size_t need, const char* by,
                                       unsigned long long value, const char* fix);
/// "name has 301 entries; 41 are needed for the genes", for offsets whose
/// length tells which rows (`unit`) they are read as
std::invalid_argument needed_for(const char* name, std::size_t have, std::size_t need, const char* unit);
/// "name[4] = 12 repeats an earlier entry", for ids that must be distinct
std::invalid_argument repeated(const char* name, std::size_t pos, long long value);
/// "name[7] = 2 repeats an earlier entry of cell 3", for ids that must be
/// distinct within each row of a compressed matrix (`unit` names the rows)
std::invalid_argument repeated_in(const char* name, std::size_t pos, long long value, const char* unit,
                                  std::size_t row);
/// "name has 3 rows; at least 5 are needed" (`unit`: rows, columns, bytes …)
std::invalid_argument too_few(const char* name, std::size_t have, std::size_t need, const char* unit);
/// "name must be at least 1"
std::invalid_argument at_least_one(const char* name);
/// "name must be at least 2"
std::invalid_argument at_least(const char* name, unsigned long long least);
/// "name must be greater than 0"
std::invalid_argument above_zero(const char* name);
/// "name must be finite, not nan" (or inf, -inf), for a float parameter
std::invalid_argument not_finite(const char* name, double value);
/// "name has 5 rows; at most 4 are supported"
std::invalid_argument too_many(const char* name, std::size_t have, std::size_t most, const char* unit);
/// Sizes that must agree: "R has 9 rows; Z has 10", or with another unit
/// "indptr has 7 entries; result has 5 columns"
std::invalid_argument differs(const char* name, std::size_t have, const char* unit, const char* other,
                              std::size_t other_have, const char* other_unit);
/// "name[12] = 70000 is outside [0, 30000)"
std::invalid_argument outside(const char* name, std::size_t pos, long long value, std::size_t bound);
std::invalid_argument outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound);
/// "name = 4294967296 is outside [0, 4294967295]", for a plain value
std::invalid_argument value_outside(const char* name, unsigned long long value, unsigned long long low,
                                    unsigned long long high);
/// "name shares memory with other", for an output that must not overlap an input
std::invalid_argument shares_memory(const char* name, const char* other);
/// "name[6] = 120 is below the entry before it (130)", for offsets that must not decrease
std::invalid_argument decreasing(const char* name, std::size_t pos, long long value, long long previous);
std::out_of_range index_outside(const char* name, std::size_t pos, long long value, std::size_t bound);
std::out_of_range index_outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound);

/// A value widened for messages: signed types to long long, unsigned ones to
/// unsigned long long.
template <class T>
auto widen(T value) {
    if constexpr (std::is_signed_v<T>)
        return static_cast<long long>(value);
    else
        return static_cast<unsigned long long>(value);
}

template <class T>
auto outside(const char* name, std::size_t pos, T value, std::size_t bound) {
    return outside(name, pos, widen(value), bound);
}

template <class T>
auto index_outside(const char* name, std::size_t pos, T value, std::size_t bound) {
    return index_outside(name, pos, widen(value), bound);
}

/// A real number for messages, as "%g" writes it, NaN spelt "nan" whatever
/// its sign bit: "3e+38", "1.70141e+38", "-inf".
std::string real(double value);
/// A value outside [low, high] and its bounds as messages write them: six
/// digits as "%g" writes them, more only where the value would read as equal
/// to a bound ("2.30584328e+18" against "2.30584301e+18"). For messages of a
/// module's own that name a value beside its bounds.
struct RealOutside {
    std::string value, low, high;
    RealOutside(double value, double low, double high);
};
/// "name = 3e+38 is outside [-1.32923e+36, 1.32923e+36]", for a float parameter;
/// a value next to its bound gets the digits that tell them apart:
/// "X[9] = 2.30584328e+18 is outside [-2.30584301e+18, 2.30584301e+18]"
std::invalid_argument real_outside(const char* name, double value, double low, double high);
/// "name[37] = 3e+38 is outside [-8.50706e+37, 8.50706e+37]", for an entry of
/// a float array (its flattened position)
std::invalid_argument entry_outside(const char* name, std::size_t pos, double value, double low, double high);
/// "name[17] = nan is not finite", for an entry of a float array (its
/// flattened position); with units, where the position alone does not say
/// whose entry it is: "name[17] = nan is not finite (cell 4, gene 0)"
std::invalid_argument entry_not_finite(const char* name, std::size_t pos, double value);
std::invalid_argument entry_not_finite(const char* name, std::size_t pos, double value, const char* row_unit,
                                       std::size_t row, const char* column_unit, std::size_t column);
/// "the largest magnitude of name is 1e-25; 0 or at least 1.0842e-19 is
/// needed", for values (one array, or several named together) too small for
/// their squares
std::invalid_argument largest_below(const char* name, double largest, double least);

/// A ValueError of a module's own message template (messages.hpp), filled
/// printf-style.
std::invalid_argument invalid(const char* format, ...);

/// n with "," between groups of three digits, as Python's format(n, ",")
/// writes counts in messages: "1,493".
std::string thousands(unsigned long long n);

inline void require_length(const char* name, std::size_t have, std::size_t need) {
    if (have < need) throw too_short(name, have, need);
}

/// An offset as an unsigned 64-bit number, a negative one of a signed type
/// wrapping to a huge one: the largest of a block of them is below a bound
/// exactly when every one is in [0, bound), a test that vectorises.
template <class T>
inline std::uint64_t as_unsigned_offset(T value) {
    if constexpr (std::is_signed_v<T>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    else
        return static_cast<std::uint64_t>(value);
}

/// A value used as an element offset is in [0, bound): negative values of a
/// signed type wrap to huge unsigned ones and fail the same single test.
template <class T>
inline bool in_range(T value, std::size_t bound) {
    if constexpr (std::is_signed_v<T>)
        return value >= 0 && static_cast<std::uint64_t>(value) < bound;
    else
        return static_cast<std::uint64_t>(value) < bound;
}

}  // namespace sorvane::rt
