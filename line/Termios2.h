// termios2 with BOTHER, for the rates <termios.h> has no name for. Apart
// from TtyRate.cpp because the kernel's <asm/termbits.h> clashes with it.
#pragma once

namespace qz::tty::detail {

bool GetTermios2(int fd);
bool SetRaw8N1Termios2(int fd, long baud);
long RateOfTermios2(int fd);

}  // namespace qz::tty::detail
