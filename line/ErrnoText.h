// A system error (errno) in the operator's words, for what failed: a device
// (the line), a file (the station's report, comm.set, the recordings, the
// monitor's configuration) or a
// network connection (a device server, a Modbus TCP gateway).
// Never the system's English inside a Chinese sentence; under verbose the
// system's own text follows. Every program says errors through this one.
#pragma once

#include <string>

namespace qz::line {

// File: one that is written or kept (a report, comm.set, the recordings);
// ReadFile: one that is only read (a configuration, a password file).
enum class ErrnoContext { Device, File, ReadFile, Network };

std::string ErrorText(int error, bool verbose, ErrnoContext context = ErrnoContext::Device);

// A host name's failed lookup (getaddrinfo's EAI_ code) in the operator's words.
std::string NameLookupText(int code);

}  // namespace qz::line
