// A system error (errno) in the operator's words, for what failed: a device
// (the line), a file (the station's report, comm.set, the recordings) or a
// network connection (a device server, a Modbus TCP gateway).
// Never the system's English inside a Chinese sentence; under verbose the
// system's own text follows. Every program says errors through this one.
#pragma once

#include <string>

namespace qz::line {

enum class ErrnoContext { Device, File, Network };

std::string ErrorText(int error, bool verbose, ErrnoContext context = ErrnoContext::Device);
inline std::string ErrorText(int error, ErrnoContext context, bool verbose)
{
    return ErrorText(error, verbose, context);
}

// A host name's failed lookup (getaddrinfo's EAI_ code) in the operator's words.
std::string NameLookupText(int code);

}  // namespace qz::line
