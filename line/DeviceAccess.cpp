/*
 * Explains why a serial device cannot be opened and finds the USB adapter behind it. AccessOf
 * compares the node's group and mode with the groups of the running session and those the system
 * lists, and picks one of three remedies: log in again, join the group, or change the node by a
 * udev rule. UsbAdapterOf follows the device's sysfs link and climbs the tree until a folder has
 * an idVendor. Both use KernelName, which resolves symlinks first. Nothing is kept between calls.
 */
#include "line/DeviceAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qz {

namespace {

std::vector<gid_t> SessionGroups()
{
    // The first call only asks for the number of groups, the second fills the list; a failure of
    // -1 becomes an empty list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    // POSIX leaves open whether getgroups includes the effective group, so it is added here; a
    // duplicate does no harm to the search.
    groups.push_back(getegid());
    return groups;
}

// The groups the system gives the user at the next login.
std::vector<gid_t> ListedGroups()
{
    const passwd* user = getpwuid(geteuid());
    if (!user)
        return {};
    // count goes in as the room available and comes back as the number of groups, so a user with
    // more than 64 gets a second try at the right size.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
            return {};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

bool Holds(const std::vector<gid_t>& groups, gid_t gid)
{
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string Octal(mode_t mode)
{
    // The mask drops the file type bits: 020660 for a character device prints as "0660".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string NameOfGroup(gid_t gid)
{
    const group* g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

std::string NameOfUser(uid_t uid)
{
    const passwd* u = getpwuid(uid);
    return u ? u->pw_name : std::to_string(uid);
}

// Turns any path to the device into its kernel name: a symlink to /dev/ttyUSB0 gives "ttyUSB0",
// and /dev/pts/3 gives "pts/3". Outside /dev the last path component is used.
std::string KernelName(const std::string& path)
{
    char real[4096];
    const std::string device = realpath(path.c_str(), real) ? std::string(real) : path;
    return device.rfind("/dev/", 0) == 0 ? device.substr(5) : device.substr(device.rfind('/') + 1);
}

}  // namespace

DeviceAccess AccessOf(const std::string& devicePath)
{
    struct stat st {};
    if (stat(devicePath.c_str(), &st) != 0 || access(devicePath.c_str(), R_OK | W_OK) == 0)
        return {};
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    // Joining a group helps only if it has both read and write; mode 0640 falls through to the
    // udev advice. So does group 0, so that nobody is told to join root's group.
    if (st.st_gid != 0 && (st.st_mode & kGroupReadWrite) == kGroupReadWrite) {
        const std::string name = NameOfGroup(st.st_gid);
        // Listed by the system but absent from this session means the user was added after logging
        // in, so a new login is enough.
        if (!Holds(SessionGroups(), st.st_gid) && Holds(ListedGroups(), st.st_gid))
            return {false, "用户已在 " + name + " 组中，重新登录后生效"};
        return {false, "请将用户加入 " + name + " 组：sudo adduser $USER " + name + "，然后重新登录"};
    }
    // No group may use it: joining one cannot help, the node itself must change.
    return {false, "设备 " + devicePath + " 为 " + NameOfUser(st.st_uid) + ":" + NameOfGroup(st.st_gid) + " " +
                       Octal(st.st_mode) + "，加入用户组也无法访问：请用 udev 规则开放，如 " +
                       "/etc/udev/rules.d/99-qz7731r.rules 中写 KERNEL==\"" + KernelName(devicePath) +
                       "\", GROUP=\"dialout\", MODE=\"0660\"，再执行 sudo udevadm trigger"};
}

}  // namespace qz

namespace qz {

namespace {

// Gives at most 255 characters, without line end or trailing spaces; a file that is absent or
// empty gives an empty string.
std::string FirstLine(const std::string& file)
{
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f)
        return {};
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string text = read ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

std::optional<UsbAdapter> UsbAdapterOf(const std::string& devicePath, const std::string& sysRoot)
{
    const std::string name = KernelName(devicePath);
    // The name must be a single folder under class/tty, which rules out pts/3.
    if (name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    const std::string link = sysRoot + "/class/tty/" + name + "/device";
    char real[4096];
    if (!realpath(link.c_str(), real))
        return std::nullopt;
    char rootReal[4096];
    // dir below is a resolved path, so the root must be resolved too; with a symlinked sysRoot the
    // prefix test would otherwise fail at once.
    const std::string root = realpath(sysRoot.c_str(), rootReal) ? std::string(rootReal) : sysRoot;
    UsbAdapter adapter;
    if (const std::string latency = FirstLine(link + "/latency_timer"); !latency.empty())
        adapter.latencyMs = std::atoi(latency.c_str());
    // Up from the tty's device to the USB device that carries idVendor.
    std::string dir = real;
    // Each round cuts the last component, so the climb ends at the root at the latest. From
    // 1-2/1-2:1.0/ttyUSB0 it reaches 1-2 on the third look.
    while (dir.size() > root.size() && dir.rfind(root, 0) == 0) {
        const std::string vendor = FirstLine(dir + "/idVendor");
        if (!vendor.empty()) {
            // The nearest idVendor wins, because the hubs further up carry one of their own.
            adapter.vendorProduct = vendor + ":" + FirstLine(dir + "/idProduct");
            adapter.product = FirstLine(dir + "/product");
            return adapter;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return std::nullopt;
}

}  // namespace qz
