/*
 * Sets up and queries a serial port through the kernel's termios2 calls, which take the baud rate
 * as a plain number instead of one of the fixed B constants. Each function works on the descriptor
 * alone and keeps no state.
 */
#include "line/Termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qz::tty::detail {

bool GetTermios2(int fd)
{
    termios2 tio{};
    return ioctl(fd, TCGETS2, &tio) == 0;
}

bool SetRaw8N1Termios2(int fd, long baud)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The old rate bits must go first, or they would mix with BOTHER, which makes the kernel use
    // c_ispeed and c_ospeed.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    // A blocking read returns once one byte is there, with no timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

long RateOfTermios2(int fd)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return -1;
    return static_cast<long>(tio.c_ospeed);
}

}  // namespace qz::tty::detail
