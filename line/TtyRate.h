// The rate and framing of a serial line (or pseudo-terminal) by file
// descriptor, at any rate the kernel takes. The rates <termios.h> names
// (4800, 9600, 19200, ...) go through the standard interface, so that they
// also work where termios2 is missing (old kernels, qemu-user); only the
// others, 14400 among them, need termios2 with BOTHER.
#pragma once

namespace qz::tty {

// Raw mode, 8 data bits, no parity, 1 stop bit, no flow control, at baud.
// False (errno set) when the line refuses it; ENOSYS or ENOTTY for a rate
// outside <termios.h>'s list where the system lacks termios2.
bool SetRaw8N1(int fd, long baud);

// The output rate the line is set to now, or -1 when it cannot be read.
// On a pseudo-terminal both ends see the rate the slave side was given.
long RateOf(int fd);

// Whether baud is one that <termios.h> names, which needs no termios2.
bool IsStandardRate(long baud);

// Whether this system takes termios2 on fd (false, errno set, where not).
bool HasTermios2(int fd);

}  // namespace qz::tty
