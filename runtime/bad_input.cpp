#include "bad_input.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "messages.hpp"

namespace sorvane::rt {

namespace {
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}
}  // namespace

std::invalid_argument too_short(const char* name, std::size_t have, std::size_t need) {
    return std::invalid_argument(format(msg::too_short, name, have, need));
}
std::invalid_argument wrong_length(const char* name, std::size_t have, std::size_t need) {
    return std::invalid_argument(format(msg::wrong_length, name, have, need));
}
std::invalid_argument repeated(const char* name, std::size_t pos, long long value) {
    return std::invalid_argument(format(msg::repeated, name, pos, std::to_string(value).c_str()));
}
std::invalid_argument too_few(const char* name, std::size_t have, std::size_t need, const char* unit) {
    return std::invalid_argument(format(msg::too_few, name, have, unit, need));
}
std::invalid_argument differs(const char* name, std::size_t have, const char* unit, const char* other,
                              std::size_t other_have, const char* other_unit) {
    const std::string counted = std::to_string(other_have) + " " + other_unit;
    return std::invalid_argument(
        format(msg::differs, name, std::to_string(have).c_str(), unit, other, counted.c_str()));
}
std::invalid_argument at_least_one(const char* name) { return std::invalid_argument(format(msg::at_least_one, name)); }
std::invalid_argument outside(const char* name, std::size_t pos, long long value, std::size_t bound) {
    return std::invalid_argument(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::invalid_argument outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound) {
    return std::invalid_argument(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::invalid_argument decreasing(const char* name, std::size_t pos, long long value, long long previous) {
    return std::invalid_argument(
        format(msg::decreasing, name, pos, std::to_string(value).c_str(), std::to_string(previous).c_str()));
}
std::out_of_range index_outside(const char* name, std::size_t pos, long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::out_of_range index_outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}

}  // namespace sorvane::rt
