// A system error (errno) in the operator's words, for what failed: a device
// (the line) or a file (the station's report, comm.set, the recordings).
// Never the system's English inside a Chinese sentence; under verbose the
// system's own text follows. Every program says errors through this one.
#pragma once

#include <string>

namespace qz::line {

enum class ErrnoContext { Device, File };

std::string ErrorText(int error, bool verbose, ErrnoContext context = ErrnoContext::Device);
inline std::string ErrorText(int error, ErrnoContext context, bool verbose)
{
    return ErrorText(error, verbose, context);
}

}  // namespace qz::line
