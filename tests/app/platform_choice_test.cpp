// Which platform the window asks Qt for, from the environment.
#include "app/DesktopPlatform.h"

#include <gtest/gtest.h>

namespace {

struct ChoiceCase {
    const char* name;
    const char* qpaPlatform;
    const char* display;
    const char* waylandDisplay;
    const char* chosen;  // empty: Qt's own choice
};

class Platform : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Platform, ChosenFromTheEnvironment)
{
    const ChoiceCase& c = GetParam();
    // The bytes are compared, not the pointers, and an empty QByteArray equals a null one, so a
    // row with "" accepts either.
    EXPECT_EQ(qz::ChosenPlatform(c.qpaPlatform, c.display, c.waylandDisplay), QByteArray(c.chosen));
}

// A platform the user has set gives an empty choice whatever the displays are. Without one, only
// an X display leads to a choice, with wayland as the second entry when both displays are there.
INSTANTIATE_TEST_SUITE_P(
    Table, Platform,
    ::testing::Values(ChoiceCase{"XAndWaylandGoToX", "", ":0", "wayland-0", "xcb;wayland"},
                      ChoiceCase{"XAloneGoesToX", "", ":0", "", "xcb"},
                      ChoiceCase{"WaylandAloneIsLeftToQt", "", "", "wayland-0", ""},
                      ChoiceCase{"NoDisplayIsLeftToQt", "", "", "", ""},
                      ChoiceCase{"UsersWaylandWins", "wayland", ":0", "wayland-0", ""},
                      ChoiceCase{"UsersOffscreenWins", "offscreen", ":0", "", ""},
                      ChoiceCase{"UsersListWins", "wayland;xcb", ":0", "wayland-0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
