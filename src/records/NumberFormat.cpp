#include "records/NumberFormat.h"

#include <charconv>
#include <cmath>

namespace vt {

std::string formatNumber(double value) {
    // A failed sensor reads as a NaN whose sign bit the board does not define; one spelling
    // keeps the files and messages comparable.
    if (std::isnan(value))
        return "nan";
    char buffer[32];
    auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace vt
