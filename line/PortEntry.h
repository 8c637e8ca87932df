// A ports/COMn entry that is a regular file (or a link to one) names a
// network line by the one line it holds. The window's port map and the CLI
// both read such a file here, so the two never take it differently.
#pragma once

#include "line/LineAddress.h"

#include <optional>
#include <string>

namespace qz::line {

struct PortEntry {
    enum class Fault { None, Unreadable, TooLong, NotOneLine, NoAddress, BadAddress };
    std::string text;  // what the file holds, without the blanks around it
    std::optional<LineAddress> address;  // a network one
    Fault fault = Fault::None;
    std::string problem;  // what is wrong, in Chinese; empty with an address
};

// None when path is no regular file (a device, a link to one, or nothing).
std::optional<PortEntry> ReadPortEntry(const std::string& path);

// What a network framing means to the operator, as the port list shows it.
std::string FramingText(LineAddress::Kind kind);

}  // namespace qz::line
