/*
 * Builds the exceptions that report bad input: each helper fills a printf-style template from msg
 * with the argument's name and the offending numbers, then wraps the text in
 * std::invalid_argument, or std::out_of_range for index_outside. All text passes through vformat.
 * Integer values are usually turned to text with std::to_string first, so their templates take
 * strings. Reals go through real, which writes "%g" and spells NaN "nan"; RealOutside adds digits
 * until a value no longer reads as equal to either of its bounds.
 */
#include "bad_input.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "messages.hpp"

namespace sorvane::rt {

namespace {
// Expects a va_list its caller opened with va_start and will close with va_end. vsnprintf writes
// at most 511 characters plus the terminator, so a longer message comes back cut short.
std::string vformat(const char* fmt, va_list ap) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    return buffer;
}
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    return text;
}
}  // namespace

std::invalid_argument invalid(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    return std::invalid_argument(text);
}

// Walks the decimal digits and puts a comma before each digit that leaves a multiple of three
// after it. For 1493 the digits number 4, so only i = 1 qualifies, giving "1,493"; 0 gives "0".
std::string thousands(unsigned long long n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::invalid_argument too_short(const char* name, std::size_t have, std::size_t need) {
    return std::invalid_argument(format(msg::too_short, name, have, need));
}
std::invalid_argument too_short_for(const char* name, std::size_t have, const char* by, std::size_t pos,
                                    unsigned long long value) {
    // An index of `value` needs value + 1 entries, so indices[1] = 12 reports 13 as needed.
    return std::invalid_argument(format(msg::too_short_for, name, have, value + 1, by, pos, value));
}
std::invalid_argument wrong_length(const char* name, std::size_t have, std::size_t need) {
    return std::invalid_argument(format(msg::wrong_length, name, have, need));
}
std::invalid_argument wrong_length_fix(const char* name, std::size_t have, std::size_t need, const char* by,
                                       unsigned long long value, const char* fix) {
    return std::invalid_argument(format(msg::wrong_length_fix, name, have, need, by, value, fix));
}
std::invalid_argument needed_for(const char* name, std::size_t have, std::size_t need, const char* unit) {
    return std::invalid_argument(format(msg::needed_for, name, have, need, unit));
}
std::invalid_argument repeated(const char* name, std::size_t pos, long long value) {
    return std::invalid_argument(format(msg::repeated, name, pos, std::to_string(value).c_str()));
}
std::invalid_argument repeated_in(const char* name, std::size_t pos, long long value, const char* unit,
                                  std::size_t row) {
    return std::invalid_argument(format(msg::repeated_in, name, pos, std::to_string(value).c_str(), unit, row));
}
std::invalid_argument too_few(const char* name, std::size_t have, std::size_t need, const char* unit) {
    // Passes unit ahead of need, unlike the parameter order, so the template's placeholders must
    // take them in this order.
    return std::invalid_argument(format(msg::too_few, name, have, unit, need));
}
std::invalid_argument at_least_one(const char* name) { return std::invalid_argument(format(msg::at_least_one, name)); }
std::invalid_argument at_least(const char* name, unsigned long long least) {
    return std::invalid_argument(format(msg::at_least, name, least));
}
std::invalid_argument above_zero(const char* name) { return std::invalid_argument(format(msg::above_zero, name)); }
// value != value holds only for NaN; any other value is reported as an infinity whose sign picks
// "inf" or "-inf".
std::invalid_argument not_finite(const char* name, double value) {
    // printf spells NaN "-nan" for some signs; Python's word is "nan" for all.
    return std::invalid_argument(format(msg::not_finite, name, value != value ? "nan" : value > 0 ? "inf" : "-inf"));
}
namespace {
// NaN is caught first so its sign bit never reaches printf. The 40-byte buffer holds "%g" output
// at up to 17 digits.
std::string real(double value, int digits) {
    if (value != value) return "nan";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    return buffer;
}

}  // namespace

// As few digits as show the value outside: rounding is monotonic, so once the
// texts differ the value reads beyond the bound, as it is.
RealOutside::RealOutside(double v, double lo, double hi) {
    // Starts at the 6 digits "%g" uses by default and adds one at a time. 17 significant digits
    // tell any two distinct doubles apart, so the loop stops there even when the value equals a
    // bound.
    for (int digits = 6;; ++digits) {
        value = real(v, digits), low = real(lo, digits), high = real(hi, digits);
        if ((value != low && value != high) || digits == 17) break;
    }
}

// Six digits, matching the default "%g" precision, so messages read the same as the unbounded
// texts.
std::string real(double value) { return real(value, 6); }
std::invalid_argument real_outside(const char* name, double value, double low, double high) {
    const RealOutside o(value, low, high);
    return std::invalid_argument(format(msg::real_outside, name, o.value.c_str(), o.low.c_str(), o.high.c_str()));
}
std::invalid_argument entry_outside(const char* name, std::size_t pos, double value, double low, double high) {
    const RealOutside o(value, low, high);
    return std::invalid_argument(
        format(msg::real_entry_outside, name, pos, o.value.c_str(), o.low.c_str(), o.high.c_str()));
}
std::invalid_argument entry_not_finite(const char* name, std::size_t pos, double value) {
    // Goes through real, so a NaN entry reads "nan" whatever its sign.
    return std::invalid_argument(format(msg::entry_not_finite, name, pos, real(value).c_str()));
}
std::invalid_argument entry_not_finite(const char* name, std::size_t pos, double value, const char* row_unit,
                                       std::size_t row, const char* column_unit, std::size_t column) {
    return std::invalid_argument(format(msg::entry_not_finite_at, name, pos, real(value).c_str(), row_unit, row,
                                        column_unit, column));
}
std::invalid_argument largest_below(const char* name, double largest, double least) {
    return std::invalid_argument(format(msg::largest_below, name, real(largest).c_str(), real(least).c_str()));
}
std::invalid_argument too_many(const char* name, std::size_t have, std::size_t most, const char* unit) {
    return std::invalid_argument(format(msg::at_most_supported, name, have, unit, most));
}
std::invalid_argument differs(const char* name, std::size_t have, const char* unit, const char* other,
                              std::size_t other_have, const char* other_unit) {
    // The other count carries its own unit only when it differs. Seven entries against five
    // columns reads "5 columns"; nine rows against ten rows reads just "10".
    std::string theirs = std::to_string(other_have);
    if (std::string(unit) != other_unit) theirs += std::string(" ") + other_unit;
    return std::invalid_argument(
        format(msg::differs, name, std::to_string(have).c_str(), unit, other, theirs.c_str()));
}
// The signed and unsigned overloads keep a negative index printing with its minus sign. An
// unsigned value is never wrapped into a negative one.
std::invalid_argument outside(const char* name, std::size_t pos, long long value, std::size_t bound) {
    return std::invalid_argument(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::invalid_argument outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound) {
    return std::invalid_argument(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::invalid_argument value_outside(const char* name, unsigned long long value, unsigned long long low,
                                    unsigned long long high) {
    return std::invalid_argument(format(msg::value_outside, name, value, low, high));
}
std::invalid_argument shares_memory(const char* name, const char* other) {
    return std::invalid_argument(format(msg::shares_memory, name, other));
}
std::invalid_argument decreasing(const char* name, std::size_t pos, long long value, long long previous) {
    return std::invalid_argument(
        format(msg::decreasing, name, pos, std::to_string(value).c_str(), std::to_string(previous).c_str()));
}
// Same template and arguments as outside; only the exception type differs.
std::out_of_range index_outside(const char* name, std::size_t pos, long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::out_of_range index_outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}

}  // namespace sorvane::rt
