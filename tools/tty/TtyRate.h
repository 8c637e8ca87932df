// The rate and framing of a serial line (or pseudo-terminal) by file
// descriptor, at any rate the kernel takes, 14400 included: termios2 with
// BOTHER, as <termios.h> names only the standard rates.
#pragma once

namespace qz::tty {

// Raw mode, 8 data bits, no parity, 1 stop bit, no flow control, at baud.
// False (errno set) when the line refuses it.
bool SetRaw8N1(int fd, long baud);

// The output rate the line is set to now, or -1 when it cannot be read.
// On a pseudo-terminal both ends see the rate the slave side was given.
long RateOf(int fd);

}  // namespace qz::tty
