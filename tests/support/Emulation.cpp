/*
 * Tells tests whether a baud rate can be set in this build, by asking a throwaway pty for termios2
 * when the build is meant for an emulator.
 */
#include "tests/support/Emulation.h"

#include "line/TtyRate.h"

#include <cerrno>
#include <cstring>

#include <pty.h>
#include <unistd.h>

namespace qz::test {

bool BuiltForEmulator()
{
#ifdef QZ_TESTS_UNDER_EMULATOR
    return true;
#else
    return false;
#endif
}

std::string WhyRateNotUnderEmulator(long baud)
{
#ifdef QZ_TESTS_UNDER_EMULATOR
    if (qz::tty::IsStandardRate(baud))
        return {};
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {};
    const bool has = qz::tty::HasTermios2(slave);
    // Saved before the close calls, which may overwrite errno, so the message reports the probe's
    // own error.
    const int error = errno;
    close(slave);
    close(master);
    if (has)
        return {};
    return std::to_string(baud) + " baud needs termios2, which the emulator does not translate (TCGETS2: " +
           std::strerror(error) + ")";
#else
    (void)baud;
    return {};
#endif
}

}  // namespace qz::test
