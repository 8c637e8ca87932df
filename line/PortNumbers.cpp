/*
 * Turns the name of a line into the address to open. ResolveLine takes a name that is no port
 * number as an address; for a port number it tries the entry's file, then what the entry leads to,
 * and last the present devices that fill the free numbers. Nothing is kept between calls: the
 * ports folder is read afresh, so a changed link or file counts from the next call on. The
 * numbering depends on OrderedDevices giving the same order for the same set of devices.
 */
#include "line/PortNumbers.h"

#include "line/PortEntry.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include <sys/stat.h>

namespace qz::line {

namespace {

constexpr int kListedPorts = 16;  // as the window lists them

// Where a device sorts: its kind, then the number at the end of its name.
struct SortKey {
    int kind;
    std::string stem;
    unsigned long long number;
    std::string path;

    // The members compare in this order; the path comes last, so two keys tie only when they are
    // for the same path.
    auto Tied() const { return std::tie(kind, stem, number, path); }
    bool operator<(const SortKey& other) const { return Tied() < other.Tied(); }
};

// The rank is the index in kKnown. An unknown stem gets 4, one past the last, and such kinds are
// then told apart by the stem itself.
int KindRank(std::string_view stem)
{
    static constexpr std::string_view kKnown[] = {"ttyUSB", "ttyACM", "ttyS", "ttyAMA"};
    const auto at = std::find(std::begin(kKnown), std::end(kKnown), stem);
    return static_cast<int>(at - std::begin(kKnown));
}

// Splits off the trailing digits so that they compare as a number: "/dev/ttyUSB10" gives the stem
// "ttyUSB" and 10, and so sorts after ttyUSB2, which plain text order would put behind it.
SortKey KeyOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    std::size_t digitsFrom = name.size();
    while (digitsFrom > 0 && name[digitsFrom - 1] >= '0' && name[digitsFrom - 1] <= '9')
        --digitsFrom;
    const std::string_view digits = name.substr(digitsFrom);
    unsigned long long number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        number = ~0ULL;  // no number at all, or one too long to hold: after the numbered ones
    return {KindRank(name.substr(0, digitsFrom)), std::string(name.substr(0, digitsFrom)), number, path};
}

// Empty when the path leads to nothing; callers must test for that before they compare or use it.
std::string Canonical(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// The port numbers that have an entry, with what each names.
std::vector<std::pair<int, std::string>> Entries(const std::string& settingsFolder)
{
    std::vector<std::pair<int, std::string>> entries;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(settingsFolder) / "ports";
    // The error_code forms do not throw: a missing or unreadable folder simply ends the loop with
    // the entries found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // substr throws when it starts past the end, so the start is held to the size for names
        // shorter than three characters.
        const std::string_view digits = std::string_view(name).substr(std::min<std::size_t>(3, name.size()));
        int number = 0;
        const auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // COM3, never COM03 or COM+3: the name the window looks for.
        if (name.rfind("COM", 0) != 0 || ec != std::errc() || last != digits.data() + digits.size() || number < 1 ||
            digits != std::to_string(number))
            continue;
        if (auto target = PortEntryTarget(settingsFolder, number))
            entries.emplace_back(number, std::move(*target));
    }
    return entries;
}

}  // namespace

std::vector<std::string> OrderedDevices(std::vector<std::string> devices)
{
    std::vector<SortKey> keys;
    keys.reserve(devices.size());
    for (const std::string& device : devices)
        keys.push_back(KeyOf(device));
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> ordered;
    ordered.reserve(keys.size());
    // Equal paths have equal keys and so stand next to each other after the sort; comparing with
    // the last one kept is enough to drop repeats.
    for (SortKey& key : keys) {
        if (ordered.empty() || ordered.back() != key.path)
            ordered.push_back(std::move(key.path));
    }
    return ordered;
}

std::string PortEntryPath(const std::string& settingsFolder, int number)
{
    std::error_code error;
    // No folder: the current one, as the window takes it.
    std::filesystem::path folder = std::filesystem::absolute(settingsFolder.empty() ? "." : settingsFolder, error);
    if (error)
        folder = settingsFolder;
    return (folder / "ports" / ("COM" + std::to_string(number))).lexically_normal().string();
}

std::optional<std::string> PortEntryTarget(const std::string& settingsFolder, int number)
{
    const std::string entry = PortEntryPath(settingsFolder, number);
    struct stat st {};
    // lstat looks at the entry itself, so a link whose device is unplugged still counts as an
    // entry and keeps its number.
    if (lstat(entry.c_str(), &st) != 0)
        return std::nullopt;
    if (std::string canonical = Canonical(entry); !canonical.empty())
        return canonical;
    if (!S_ISLNK(st.st_mode))
        return entry;
    // A link to a device that is not there now still names that device.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry, error);
    if (error)
        return entry;
    // A relative target counts from the folder of the link, not from the current one:
    // /s/ports/COM3 linked to ../dev/x gives /s/dev/x. An absolute target replaces the folder
    // altogether.
    return (std::filesystem::path(entry).parent_path() / target).lexically_normal().string();
}

// Expects a number without an entry of its own, as ResolveLine ensures. With ttyS0, ttyUSB0 and
// ttyUSB1 present and COM1 linked to ttyUSB1, the devices left are ttyUSB0, ttyS0. For COM2 one
// number below is taken, so the index is 2 - 1 - 1 = 0, ttyUSB0; COM3 gets ttyS0, and COM4 gets
// none.
std::optional<std::string> NumberedDevice(const std::string& settingsFolder, int number,
                                          const std::vector<std::string>& present)
{
    if (number < 1)
        return std::nullopt;
    // Skip the numbers that entries take and the devices that entries name,
    // so that an entry never hides a device from the numbers left.
    std::vector<std::string> named;
    int takenBelow = 0;
    for (auto& [entryNumber, target] : Entries(settingsFolder)) {
        named.push_back(std::move(target));
        if (entryNumber < number)
            ++takenBelow;
    }
    const auto isNamed = [&named](const std::string& path) {
        return !path.empty() && std::find(named.begin(), named.end(), path) != named.end();
    };
    std::vector<std::string> devices;
    for (std::string& device : OrderedDevices(present)) {
        // Entry targets are canonical where they exist, but a device may be listed through a link,
        // so both its spellings are checked.
        if (!isNamed(device) && !isNamed(Canonical(device)))
            devices.push_back(std::move(device));
    }
    const int index = number - 1 - takenBelow;
    if (index < 0 || index >= static_cast<int>(devices.size()))
        return std::nullopt;
    return devices[static_cast<std::size_t>(index)];
}

int PortNumberOf(std::string_view name)
{
    if (name.size() < 4)
        return 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, so "com3" matches
        // too.
        if ((name[i] & ~0x20) != "COM"[i])
            return 0;
    }
    const std::string_view digits = name.substr(3);
    int number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Unlike an entry's file name, "COM03" is accepted here and means 3. COM17 gives 0, so
    // ResolveLine goes on to parse it as an address.
    if (ec != std::errc() || end != digits.data() + digits.size() || number < 1 || number > kListedPorts)
        return 0;
    return number;
}

ResolvedLine ResolveLine(std::string_view name, const std::string& settingsFolder, const DeviceLister& present)
{
    ResolvedLine r;
    const int number = PortNumberOf(name);
    if (number == 0) {
        ParsedLine parsed = ParseLineAddress(name);
        r.address = std::move(parsed.address);
        r.error = std::move(parsed.error);
        r.badName = !r.address;
        return r;
    }
    const std::string port = "COM" + std::to_string(number);
    // A file entry is read here, once: its address, or what is wrong with it.
    if (const auto inFile = AddressInFile(PortEntryPath(settingsFolder, number))) {
        r.address = inFile->address;
        r.error = inFile->error;
        return r;
    }
    auto device = PortEntryTarget(settingsFolder, number);
    // The devices are listed only when no entry settles the number. Calling an empty lister would
    // throw, hence the test.
    if (!device)
        device = NumberedDevice(settingsFolder, number, present ? present() : std::vector<std::string>{});
    if (!device) {
        r.error = port + " 没有对应的设备";
        r.nothingThere = true;
        return r;
    }
    LineAddress address;
    address.device = std::move(*device);
    r.address = std::move(address);
    return r;
}

}  // namespace qz::line
