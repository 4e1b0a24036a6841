/*
 * Checks that formatNumber writes a number in general notation with six significant digits,
 * switching to exponent form below 1e-4 and from 1e+06 up, and that every NaN prints as "nan". The
 * 999999.5 case rounds to 1000000, which needs seven digits, so it is written as 1e+06.
 */
#include "records/NumberFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Case {
    double value;
    const char* text;
};

TEST(NumberFormat, GeneralNotationWithSixSignificantDigits) {
    const Case cases[] = {
        {23.45678, "23.4568"},
        {0.0, "0"},
        {1000.0, "1000"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1234567.0, "1.23457e+06"},
        {100000.0, "100000"},
        {999999.5, "1e+06"},  // rounding to 6 digits moves the exponent to 6
        {0.000099999996, "0.0001"},
        {-2.5, "-2.5"},
        {1.5e-300, "1.5e-300"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vt::formatNumber(c.value), c.text) << c.value;
    }
}

TEST(NumberFormat, EveryNanIsWrittenWithoutSign) {
    // Negating a NaN sets its sign bit; the output still has no minus sign.
    EXPECT_EQ(vt::formatNumber(std::nan("")), "nan");
    EXPECT_EQ(vt::formatNumber(-std::nan("")), "nan");
    EXPECT_EQ(vt::formatNumber(static_cast<double>(std::numeric_limits<float>::quiet_NaN())),
              "nan");
}

TEST(NumberFormat, FloatsAreWidenedBeforeFormatting) {
    // 0.1f widens to about 0.100000001; six significant digits round that back to 0.1.
    EXPECT_EQ(vt::formatNumber(0.1f), "0.1");
    EXPECT_EQ(vt::formatNumber(1267.11108f), "1267.11");
}

}  // namespace
