// Where the tests of a cross build run under qemu-user: Debian 12's qemu 7.2
// does not translate termios2, so a rate that needs it cannot be set there.
#pragma once

#include <string>

namespace qz::test {

// Empty where baud can be set here; otherwise, in a build that runs under
// an emulator, why not (for GTEST_SKIP). A native build never skips: there a
// missing termios2 is a fault that the test must show.
std::string WhyRateNotUnderEmulator(long baud);

// Whether this build's tests run under an emulator (a cross build's ctest).
bool BuiltForEmulator();

}  // namespace qz::test
