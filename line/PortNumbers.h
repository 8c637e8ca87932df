// Port numbers (COM1, COM2, ...) to lines, decided here for every program:
// an entry ports/COMn of the settings folder pins its number (a link to a
// device, or a file holding a network address, line/PortEntry.h); the
// devices that no entry names fill the other numbers in a fixed order.
// The window's port map and the command-line tool resolve through this.
#pragma once

#include "line/LineAddress.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::line {

// The serial devices present on this machine, e.g. "/dev/ttyUSB0", in any order.
using DeviceLister = std::function<std::vector<std::string>()>;

// USB adapters first (ttyUSB, then ttyACM), then the built-in kinds (ttyS,
// ttyAMA, then any other), each kind in numeric order; each device once.
std::vector<std::string> OrderedDevices(std::vector<std::string> devices);

// The entry ports/COMn that pins the number: an absolute, clean path.
std::string PortEntryPath(const std::string& settingsFolder, int number);
// What the entry of number n names: the canonical path of what it leads to
// (the target of a link to a device that is not there now); none without
// an entry.
std::optional<std::string> PortEntryTarget(const std::string& settingsFolder, int number);
// The device of number n among the present ones that no entry names, past
// the numbers that entries take; none where the numbers run out.
std::optional<std::string> NumberedDevice(const std::string& settingsFolder, int number,
                                          const std::vector<std::string>& present);

// "COM3" (any case), COM1 to COM16: its number; 0 for anything else.
int PortNumberOf(std::string_view name);

struct ResolvedLine {
    std::optional<LineAddress> address;
    std::string error;          // when none, in Chinese
    bool badName = false;       // the name itself is malformed, not what it stands for
    bool nothingThere = false;  // a number with no entry and no device left for it
};

// A line's name to what is opened, once: COMn through the entries of the
// settings folder (an entry's file read once) and the present devices (none
// given: only the entries count), a network address, or a device path.
ResolvedLine ResolveLine(std::string_view name, const std::string& settingsFolder, const DeviceLister& present = {});

}  // namespace qz::line
