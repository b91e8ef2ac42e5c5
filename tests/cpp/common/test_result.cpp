// SPDX-License-Identifier: MIT
// Result: which side it holds for each way of making one, moving out values and errors, and
// the void form.
#include "common/result.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace vv::common {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return std::string("not a digit: ") + c;
    return c - '0';
}

Result<void> check_positive(int v) {
    if (v <= 0) return err("not positive");
    return {};
}

// The caller's early-return pattern: the first error travels up unchanged.
Result<int> sum_of_digits(const std::string& text) {
    int sum = 0;
    for (char c : text) {
        auto d = parse_digit(c);
        if (!d) return d.error();
        sum += *d;
    }
    if (auto positive = check_positive(sum); !positive) return positive.error();
    return sum;
}

TEST(Result, ValueAndErrorSidesFromEachConstructor) {
    auto ok = parse_digit('7');
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 7);

    auto bad = parse_digit('x');
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit: x");

    Result<int> from_err = err(std::string("explicit"));
    EXPECT_FALSE(from_err.ok());
    EXPECT_EQ(from_err.error(), "explicit");

    Result<int> from_literal = err("converted"); // Err<const char*> into a string error
    EXPECT_EQ(from_literal.error(), "converted");
}

TEST(Result, SameTypeForValueAndErrorNeedsTheExplicitErr) {
    Result<std::string> value = std::string("a value");
    Result<std::string> error = err(std::string("an error"));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "a value");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "an error");
}

TEST(Result, FirstErrorTravelsUpAndValuesThrough) {
    EXPECT_EQ(sum_of_digits("123").value(), 6);
    EXPECT_EQ(sum_of_digits("1x3").error(), "not a digit: x");
    EXPECT_EQ(sum_of_digits("000").error(), "not positive");
}

TEST(Result, MovesOutMoveOnlyValuesAndErrors) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    r->reset(new int(6)); // operator-> reaches the value
    std::unique_ptr<int> taken = std::move(r).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 6);

    Result<int> e = err(std::string(100, 'e'));
    std::string moved = std::move(e).error();
    EXPECT_EQ(moved.size(), 100u);
}

TEST(Result, VoidFormHoldsOnlyTheError) {
    Result<void> ok;
    EXPECT_TRUE(ok);
    EXPECT_TRUE(ok.ok());
    EXPECT_FALSE(check_positive(0));
    EXPECT_EQ(check_positive(0).error(), "not positive");
    Result<void> from_string = std::string("plain");
    EXPECT_EQ(from_string.error(), "plain");
    EXPECT_TRUE(check_positive(1).ok());
}

TEST(Result, OtherErrorTypes) {
    struct Code {
        int value;
    };
    Result<double, Code> r = Code{42};
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 42);
    Result<double, Code> v = 1.5;
    EXPECT_DOUBLE_EQ(*v, 1.5);
}

} // namespace
} // namespace vv::common
