// Which device and rate a command uses: --port (a port number COMn through
// the window's port map, or a device path) and --baud, else comm.set of the
// settings folder, as the window would open it.
#pragma once

#include "line/LineAddress.h"
#include "tools/cli/Options.h"

#include <optional>
#include <string>
#include <vector>

namespace qz::cli {

struct PortChoice {
    std::string name;    // as the operator knows it: COM3, or the path given
    std::string device;  // what is opened
    long baud = 0;
    // A network line (--port rtu+tcp://…, tcp://…, or a ports/COMn file
    // holding one): what is connected to instead of a device.
    std::optional<line::LineAddress> network;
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

// The device of port number n, or empty.
std::string DeviceOfPort(const std::string& settingsFolder, int number);
// The devices of port numbers 1 to count (empty where none), from one scan.
std::vector<std::string> DevicesOfPorts(const std::string& settingsFolder, int count);

// Whether text names a port number ("COM3", any case); its number.
int PortNumberIn(const std::string& text);

}  // namespace qz::cli
