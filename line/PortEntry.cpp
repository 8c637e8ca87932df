/*
 * Reads a port entry kept as a regular file, checks that it holds one line with a network address,
 * and turns what is wrong into a fault and a message in Chinese. ReadPortEntry reads and judges;
 * AddressInFile builds on it and words the outcome for a caller resolving a port. In both, an
 * empty optional means there is no such file, as opposed to a file that is there but wrong.
 */
#include "line/PortEntry.h"

#include "line/Io.h"
#include "line/UniqueFd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace qz::line {

namespace {

// A network entry is one line; anything longer is not one.
constexpr std::size_t kMaxEntryBytes = 1024;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<PortEntry> ReadPortEntry(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a link to a regular file passes, while a device or a dangling link
    // gives none and is left to the caller.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    PortEntry entry;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The one spare byte tells a full entry from one that is too long: 1024 bytes pass, a 1025th
    // takes r.done over the limit.
    char bytes[kMaxEntryBytes + 1];
    const IoResult r = fd ? ReadAll(fd.Get(), std::span(bytes, sizeof bytes)) : IoResult{0, errno};
    if (!r.ok()) {
        entry.fault = PortEntry::Fault::Unreadable;
        entry.problem = "无法读取该文件";
        return entry;
    }
    std::string_view text(bytes, std::min(r.done, kMaxEntryBytes));
    // Trimming comes first so that a newline ending the file does not count as a second line
    // below.
    while (!text.empty() && Blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && Blank(text.back()))
        text.remove_suffix(1);
    entry.text = std::string(text);
    // The size counts the blanks too, although they are already gone from the text.
    if (r.done > kMaxEntryBytes) {
        entry.fault = PortEntry::Fault::TooLong;
        entry.problem = "文件过长，应只有一行网络地址";
    } else if (text.find('\n') != std::string_view::npos) {
        entry.fault = PortEntry::Fault::NotOneLine;
        entry.problem = "文件应只有一行网络地址";
    } else if (!LooksLikeNetwork(text)) {
        // A device path written into the file is no network address either.
        entry.fault = PortEntry::Fault::NoAddress;
        entry.problem = "网络地址应写作 rtu+tcp://主机:端口 或 tcp://主机:端口";
    } else {
        ParsedLine parsed = ParseLineAddress(text);
        entry.address = std::move(parsed.address);
        entry.problem = std::move(parsed.error);
        if (!entry.address)
            entry.fault = PortEntry::Fault::BadAddress;
    }
    return entry;
}

std::string FramingText(LineAddress::Kind kind)
{
    switch (kind) {
    case LineAddress::Kind::ModbusTcp: return "Modbus TCP 服务器，单元标识为模块地址";
    case LineAddress::Kind::RtuOverTcp: return "串口服务器，RTU 帧经 TCP 原样传送";
    case LineAddress::Kind::Device: break;
    }
    return {};
}

std::optional<ParsedLine> AddressInFile(const std::string& path)
{
    const auto entry = ReadPortEntry(path);
    if (!entry)
        return std::nullopt;
    switch (entry->fault) {
    case PortEntry::Fault::None: return ParsedLine{entry->address, {}};
    case PortEntry::Fault::Unreadable: return ParsedLine{std::nullopt, "无法读取端口文件：" + path};
    case PortEntry::Fault::NoAddress:
        return ParsedLine{std::nullopt, "端口文件 " + path +
                                            " 中没有网络地址（应为一行 rtu+tcp://主机:端口 或 tcp://主机:端口）"};
    case PortEntry::Fault::TooLong:
    case PortEntry::Fault::NotOneLine:
    case PortEntry::Fault::BadAddress: break;
    }
    // These problems do not name the file, so the path is put in front.
    return ParsedLine{std::nullopt, "端口文件 " + path + "：" + entry->problem};
}

}  // namespace qz::line
