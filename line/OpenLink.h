// The one way every program opens a line: a LineAddress (a device, or a
// network address) and the options that go with it, to an open link or a
// Chinese text saying why not.
#pragma once

#include "line/LineAddress.h"
#include "line/Link.h"
#include "line/TtyLink.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qz::line {

struct LinkOptions {
    // A tty's rate and mode; a network line's rate is the server's.
    long baud = 9600;
    TtyLink::Mode tty;  // RS-485 only when asked
    // A network line: how long a connect may take, and the quiet after it
    // that some converters need before the first request.
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds connectDelay{0};
    // RTU lines (a tty, RTU over TCP): the silence before each request;
    // none: Modbus RTU's at baud (line/FrameGap.h).
    std::optional<Clock::duration> frameGap;
    StopFlag stop = nullptr;  // ends a connect's wait too
    // The line as the operator knows it ("COM1（/dev/ttyUSB0）") in a
    // failure text; empty: the address's own text.
    std::string name;
    bool verbose = false;  // the system's own text after ours
    // A line more in a tty's lock file (the monitor names its gateway there).
    std::string lockNote;
};

struct OpenedLink {
    std::unique_ptr<Link> link;  // none on failure
    std::string failure;         // why not, in Chinese; a fix on a line of its own
    // A tty held by its exclusive flag alone (TIOCEXCL, no lock names a
    // holder): most likely left by a killed program; root clears it.
    bool onlyExclusive = false;
};

// Takes a tty's locks and sets it up, or connects to a network address
// (each of the host's addresses in turn within the connect time-out).
OpenedLink OpenLink(const LineAddress& address, const LinkOptions& options);

// text with the likely cause added where the server took the connection
// and dropped it before any reply: its limit on connections.
std::string WithDropHint(const Link& link, std::string text);

}  // namespace qz::line
