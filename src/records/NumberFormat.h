#pragma once

#include <string>

namespace vt {

// A number as the service writes it in its text outputs: general notation with 6 significant
// digits (fixed for decimal exponents -4..5, else exponent notation such as 1.23457e+06),
// trailing zeros dropped, and "nan" for every NaN whatever its sign bit. The output does not
// depend on the process locale.
std::string formatNumber(double value);

}  // namespace vt
