// Whether this user may open a serial device, and if not, the fix that fits
// it: the window's port list and qz7731r-cli say the same.
#pragma once

#include <optional>
#include <string>

namespace qz {

struct DeviceAccess {
    bool mayOpen = true;
    // When it may not: what to do, e.g. "请将用户加入 dialout 组：sudo adduser $USER dialout，然后重新登录".
    std::string fix;
};

// The device's owner, group and mode against this process's user and
// groups, and the user's groups as the system lists them (joined but not yet
// logged in again). A path that does not exist may be opened as far as this
// says: its absence is told elsewhere.
DeviceAccess AccessOf(const std::string& devicePath);

}  // namespace qz

namespace qz {

// What sysfs tells of a serial device on a USB adapter.
struct UsbAdapter {
    std::string vendorProduct;  // "0403:6001"
    std::string product;        // "FT232R USB UART", where the adapter names itself
    int latencyMs = -1;         // the latency timer (FTDI and alike); -1 where there is none
};

// The adapter behind e.g. /dev/ttyUSB0, found from <sysRoot>/class/tty/ttyUSB0/device;
// none for a device that is not on USB.
std::optional<UsbAdapter> UsbAdapterOf(const std::string& devicePath, const std::string& sysRoot = "/sys");

}  // namespace qz
