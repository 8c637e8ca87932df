/*
 * Sets a line to raw 8N1 at a given rate and reads its rate back. One table serves both
 * directions, number to speed code and code to number; a rate or code it does not hold goes on to
 * the termios2 functions.
 */
#include "line/TtyRate.h"

#include "line/Termios2.h"

#include <cerrno>

#include <termios.h>

namespace qz::tty {
namespace {

struct NamedRate {
    long baud;
    speed_t code;
};

constexpr NamedRate kNamedRates[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
};

const NamedRate* Named(long baud)
{
    for (const NamedRate& r : kNamedRates) {
        if (r.baud == baud)
            return &r;
    }
    return nullptr;
}

}  // namespace

bool IsStandardRate(long baud) { return Named(baud) != nullptr; }

bool HasTermios2(int fd) { return detail::GetTermios2(fd); }

bool SetRaw8N1(int fd, long baud)
{
    if (baud <= 0) {
        // No system call has failed here, so errno is set by hand for callers that read it.
        errno = EINVAL;
        return false;
    }
    const NamedRate* named = Named(baud);
    if (named == nullptr)
        return detail::SetRaw8N1Termios2(fd, baud);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    // This also selects 8 data bits without parity. It clears IXON but neither IXOFF nor IXANY,
    // hence the next line.
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // CIBAUD 0: input at the output rate, not at what termios2 left there.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | CIBAUD);
    tio.c_cflag |= CLOCAL | CREAD;
    // A blocking read returns as soon as one byte is there, with no timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, named->code) != 0 || cfsetospeed(&tio, named->code) != 0)
        return false;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

long RateOf(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return -1;
    const speed_t code = cfgetospeed(&tio);
    // Speed codes are not the rates themselves, so the table is searched backwards: B9600 gives
    // 9600.
    for (const NamedRate& r : kNamedRates) {
        if (r.code == code)
            return r.baud;
    }
    // A rate without a name (BOTHER): only termios2 tells it.
    return detail::RateOfTermios2(fd);
}

}  // namespace qz::tty
