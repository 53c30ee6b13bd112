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
std::invalid_argument too_few(const char* name, std::size_t have, std::size_t need, const char* unit) {
    return std::invalid_argument(format(msg::too_few, name, have, unit, need));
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
std::invalid_argument value_outside(const char* name, unsigned long long value, unsigned long long low,
                                    unsigned long long high) {
    return std::invalid_argument(format(msg::value_outside, name, value, low, high));
}
std::out_of_range index_outside(const char* name, std::size_t pos, long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::out_of_range index_outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}

}  // namespace sorvane::rt
