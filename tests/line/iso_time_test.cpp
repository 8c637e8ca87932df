// A reading's time as every program writes it: local, milliseconds, offset.
#include "line/IsoTime.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(IsoTime, WithMillisecondsAndOffset)
{
    setenv("TZ", "CST-8", 1);  // eight hours east, no daylight saving
    tzset();
    const timespec first{1798704309, 42'000'000};  // 2026-12-31T08:05:09.042Z
    const timespec same{1798704309, 999'999'999};
    const timespec next{1798704310, 0};
    EXPECT_EQ(qz::line::IsoTime(first), "2026-12-31T16:05:09.042+08:00");
    EXPECT_EQ(qz::line::IsoTime(same), "2026-12-31T16:05:09.999+08:00");
    EXPECT_EQ(qz::line::IsoTime(next), "2026-12-31T16:05:10.000+08:00");
    setenv("TZ", "UTC+3", 1);  // three hours west
    tzset();
    const timespec west{1798704311, 5'000'000};
    EXPECT_EQ(qz::line::IsoTime(west), "2026-12-31T05:05:11.005-03:00");
    unsetenv("TZ");
    tzset();
}

}  // namespace
