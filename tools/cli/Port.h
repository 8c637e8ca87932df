// Which device and rate a command uses: --port (a port number COMn through
// the window's port map, or a device path) and --baud, else comm.set of the
// settings folder, as the window would open it.
#pragma once

#include "line/LineAddress.h"
#include "line/PortNumbers.h"
#include "tools/cli/Options.h"

#include <optional>
#include <string>
#include <vector>

namespace qz::cli {

struct PortChoice {
    std::string name;  // as the operator knows it: COM3, or the text given
    // What is opened: a device, or a network address (--port rtu+tcp://…,
    // tcp://…, or a ports/COMn file holding one).
    line::LineAddress address;
    long baud = 0;
};

struct PortResult {
    PortChoice choice;
    int exitCode = 0;    // 0, or the code to end with
    std::string error;
};

// The folder of comm.set and ports/: --config-dir, else the window's
// settings folder for this program's folder (beside a copy of it, the
// user's configuration folder for an installed one).
std::string SettingsFolder(const Options& options);

PortResult ChoosePort(const Options& options);

// The lines of port numbers 1 to count (none where a number names
// nothing), from one scan of the devices present.
std::vector<line::ResolvedLine> LinesOfPorts(const std::string& settingsFolder, int count);

// Why a --port text of the form COMn names no port the window lists; empty when it does or is a path.
std::string CheckPortText(const std::string& text);

}  // namespace qz::cli
