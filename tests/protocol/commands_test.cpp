// The input checks as plain functions, over the table the window's and the
// command-line tool's tests share.
#include "protocol/commands.h"
#include "tests/support/InputCases.h"

#include <gtest/gtest.h>

namespace {

// Turns a null refusal into an empty string: a std::string must not be built from null, and the
// comparisons below then go by content, not by pointer.
std::string Refusal(const char* text) { return text ? text : ""; }

class QueryCheck : public ::testing::TestWithParam<qz::test::QueryCheckCase> {};

TEST_P(QueryCheck, RefusesTheFirstBadBox)
{
    const auto& q = GetParam();
    // Length comes before start here, the reverse of qz::QueryFrame, which takes the start first.
    EXPECT_EQ(Refusal(qz::CheckQuery({q.station, q.function, q.length, q.start})), q.refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, QueryCheck, ::testing::ValuesIn(qz::test::QueryCheckCases()));

class AddressCheck : public ::testing::TestWithParam<qz::test::AddressCheckCase> {};

TEST_P(AddressCheck, RefusesOrBuildsTheFrame)
{
    const auto& a = GetParam();
    const auto frame = qz::ChangeAddressCommand({a.current, a.next});
    EXPECT_EQ(Refusal(frame.refusal), a.refusal);
    // The value is read only when there is a frame, so a refused case has to carry an empty echo
    // in the table.
    EXPECT_EQ(frame ? qz::CommandEcho(*frame.value) : "", a.echo);
}

INSTANTIATE_TEST_SUITE_P(Table, AddressCheck, ::testing::ValuesIn(qz::test::AddressCheckCases()));

class CalibrationCheck : public ::testing::TestWithParam<qz::test::CalibrationCheckCase> {};

TEST_P(CalibrationCheck, RefusesOrBuildsTheFrame)
{
    const auto& c = GetParam();
    const auto frame = qz::CalibrationCommand(c.index, c.value);
    EXPECT_EQ(Refusal(frame.refusal), c.refusal);
    EXPECT_EQ(frame ? qz::CommandEcho(*frame.value) : "", c.echo);
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationCheck, ::testing::ValuesIn(qz::test::CalibrationCheckCases()));

TEST(QueryFrameFor, PassesOverBytesThatDoNotFit)
{
    // station -0.5 has the whole part -1, function 255.5 rounds to 256: both 0
    EXPECT_EQ(qz::QueryFrameFor({"-0.5", "255.5", "2.9", "7.9"}), qz::QueryFrame(0, 0, 7, 2));
    // Station 2.9 is cut to 2 while function 3.5 rounds to 4; length 1 and start 0 swap places on
    // the way into QueryFrame.
    EXPECT_EQ(qz::QueryFrameFor({"2.9", "3.5", "1", "0"}), qz::QueryFrame(2, 4, 0, 1));
}

TEST(CheckInterval, BoundsAndRounding)
{
    // 50.5 rounds to the even 50, and 60000.9 passes and comes back as 60001. 49.9 is refused
    // although it would round to 50, so the lower bound is held against the unrounded number.
    EXPECT_EQ(*qz::CheckInterval("50.5").value, 50);
    EXPECT_EQ(*qz::CheckInterval("60000.9").value, 60001);
    EXPECT_EQ(Refusal(qz::CheckInterval("49.9").refusal), "你输入的定时时长格式有误，应该为数字，值范围为50-60000!");
    EXPECT_EQ(Refusal(qz::CheckInterval("").refusal), "你输入的定时时长格式有误，应该为数字，值范围为100-60000!");
}

}  // namespace
