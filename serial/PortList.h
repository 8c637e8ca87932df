// The window's port and rate lists; the command-line tool offers the same.
// Plain C++, so that the tool's Qt-free parts may use them too.
#pragma once

#include <array>

namespace qz {

// COM1 to COM16.
inline constexpr int kListedPorts = 16;

inline constexpr std::array<int, 4> kListedRates = {4800, 9600, 14400, 19200};

}  // namespace qz
