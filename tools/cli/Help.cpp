#include "tools/cli/Help.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace qz::cli {

namespace {

constexpr std::size_t kColumn = 29;  // where the texts begin
constexpr std::size_t kWidth = 90;   // the widest of the texts' lines

constexpr std::string_view kHead = "用法：qz7731r-cli 命令 [选项]\n"
                                   "QZ7731R 温湿度模块的命令行工具：与窗口程序使用相同的命令帧、输入检查和提示文字。\n";

// Said after the station's options: its steps, told once.
constexpr std::string_view kStationSteps =
    "  每个模块：等待模块应答读地址 → 修改地址（已是该地址则不发）→ 在新地址读取\n"
    "  （无应答：模块未接受新地址）→ 写入校准值并再次读取 → 检查读数 → 写记录，显示\n"
    "  通过/失败 → 等待取下模块（读地址连续两次无应答）。失败的模块不占用地址。\n"
    "  Ctrl+C 或 SIGTERM：当前模块的记录写完后结束，并显示通过和失败的个数。\n"
    "  --verbose 还显示每个模块的用时（线路、等待、磁盘）。\n";

constexpr std::string_view kTail =
    "结果写到标准输出，错误写到标准错误输出。串口与窗口程序共享：使用设备的 flock 和\n"
    "UUCP 锁文件，打开期间独占（TIOCEXCL），关闭时解除；被其他程序占用的串口不会被写入。\n"
    "应答之前不能作为应答开头的字节被丢弃并计数。\n"
    "\n"
    "退出码：\n"
    "  0  完成\n"
    "  1  用法错误，或输入未通过检查\n"
    "  2  串口无法打开、已被占用或拒绝 RS-485 模式（没有权限时给出解决办法：\n"
    "     加入设备所属的组，如 dialout，或用 udev 规则开放）；网络线路无法连接或\n"
    "     连接断开（poll、scan、station 说明一次后在下一条命令时重新连接）\n"
    "  3  模块无应答（scan：没有听到任何应答；find：没有找到模块），或网关报告该地址没有\n"
    "     模块应答（异常码 0B）；网络线路上提示可试另一种帧格式\n"
    "  4  应答错误（校验和、地址、功能码或长度不对），或服务器按另一种网络帧格式应答；\n"
    "     scan：有地址的应答损坏；calibrate：不止一个模块应答 FA；网关不转发模块的专用命令；\n"
    "     线路上还有另一个主站，本程序的应答无法与它的分辨\n"
    "  5  station：至少有一个模块未通过\n"
    "  6  station：报告文件无法打开、续写或写入\n";

// A block of the help's options: its heading, {} standing for the commands
// that take most of its options.
struct Block {
    Group group;
    std::string_view heading;
    std::string_view after;
};

constexpr Block kBlocks[] = {
    {Group::Line, "串口（{}）：", ""},
    {Group::Query, "读取（{}），默认值与窗口相同：", ""},
    {Group::Station, "生产线批量调试（{}）：", kStationSteps},
    {Group::Program, "", ""},
};

// The columns a text takes on a terminal: Chinese characters take two.
std::size_t Width(std::string_view text)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        width += bytes >= 3 ? 2 : 1;
        i += bytes;
    }
    return width;
}

std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string_view::npos)
            return lines;
        at = end + 1;
    }
}

std::string Joined(const std::vector<std::string_view>& names)
{
    std::string text;
    for (const std::string_view name : names)
        text += (text.empty() ? "" : "、") + std::string(name);
    return text;
}

// One entry: its first column, then its text from kColumn on, and a note on
// which commands take it, before the first line's closing "；" where it fits.
std::string Entry(const std::string& first, std::string_view text, const std::string& note)
{
    std::vector<std::string> lines;
    for (const std::string_view line : Lines(text))
        lines.emplace_back(line);
    const std::string indent(kColumn, ' ');
    constexpr std::string_view kSemicolon = "；";
    if (!note.empty()) {
        std::string& top = lines.front();
        if (lines.size() > 1 && top.ends_with(kSemicolon) && kColumn + Width(top) + Width(note) <= kWidth)
            top.insert(top.size() - kSemicolon.size(), note);
        else if (kColumn + Width(lines.back()) + Width(note) <= kWidth)
            lines.back() += note;
        else
            lines.push_back(note);
    }
    std::string entry = "  " + first;
    const std::size_t used = Width(entry);
    entry += used < kColumn ? std::string(kColumn - used, ' ') : used == kColumn ? " " : "\n" + indent;
    for (std::size_t i = 0; i < lines.size(); ++i)
        entry += (i == 0 ? "" : indent) + lines[i] + "\n";
    return entry;
}

// Whether text names --option (not as the start of a longer name).
bool Names(std::string_view text, std::string_view option)
{
    const std::string word = "--" + std::string(option);
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const auto end = at + word.size();
        if (end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
            return true;
    }
    return false;
}

// What the help says of each option, from the command rows: a block's
// heading names the commands that take most of its options, and a note
// names those that refuse an entry's option or take it beyond what the
// help says elsewhere.
struct Help {
    std::span<const Command> commands;

    std::vector<std::string_view> Taking(std::string_view option) const
    {
        std::vector<std::string_view> names;
        for (const Command& c : commands) {
            if (c.Takes(option))
                names.push_back(c.name);
        }
        return names;
    }

    // The commands a block is headed by: those that take most of its options.
    std::vector<std::string_view> HeadedBy(Group group) const
    {
        const OptionList options = InGroup(group);
        std::vector<std::string_view> names;
        for (const Command& c : commands) {
            const auto taken =
                std::count_if(options.begin(), options.end(), [&c](std::string_view o) { return c.Takes(o); });
            if (group == Group::Program || 2 * static_cast<std::size_t>(taken) > options.size())
                names.push_back(c.name);
        }
        return names;
    }

    // The commands a row's text is for, before any note.
    std::vector<std::string_view> For(const OptionRow& row) const
    {
        if (!row.only.empty())
            return {row.only};
        return HeadedBy(row.group);
    }

    // The commands the help tells of the option without a note: in their own
    // text, or in a row that is for them.
    std::vector<std::string_view> Told(std::string_view option) const
    {
        std::vector<std::string_view> names;
        for (const Command& c : commands) {
            if (Names(c.synopsis, option) || Names(c.help, option))
                names.push_back(c.name);
        }
        for (const OptionRow& row : OptionRows()) {
            if (row.name != option || row.group == Group::CommandText)
                continue;
            for (const std::string_view name : For(row)) {
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            }
        }
        return names;
    }

    std::string Note(const OptionRow& row, bool firstOfItsName) const
    {
        const auto taking = Taking(row.name);
        std::vector<std::string_view> refusing, alsoTaking;
        for (const std::string_view name : For(row)) {
            if (std::find(taking.begin(), taking.end(), name) == taking.end())
                refusing.push_back(name);
        }
        if (firstOfItsName) {
            const auto told = Told(row.name);
            for (const std::string_view name : taking) {
                if (std::find(told.begin(), told.end(), name) == told.end())
                    alsoTaking.push_back(name);
            }
        }
        std::string note;
        if (!alsoTaking.empty())
            note += "（也用于 " + Joined(alsoTaking) + "）";
        if (!refusing.empty())
            note += "（" + Joined(refusing) + " 不接受）";
        return note;
    }

    std::string BlockText(const Block& block) const
    {
        std::string text;
        if (!block.heading.empty()) {
            std::string heading(block.heading);
            heading.replace(heading.find("{}"), 2, Joined(HeadedBy(block.group)));
            text += heading + "\n";
        }
        for (const OptionRow& row : OptionRows()) {
            if (row.group != block.group)
                continue;
            // The note of who else takes it goes with the option's first row.
            const auto rows = OptionRows();
            const bool first = &*std::find_if(rows.begin(), rows.end(),
                                              [&row](const OptionRow& r) { return r.name == row.name; }) == &row;
            const std::string option =
                "--" + std::string(row.name) + (row.value.empty() ? "" : " ") + std::string(row.value);
            const std::string said =
                row.only.empty() ? std::string(row.help) : std::string(row.only) + "：" + std::string(row.help);
            text += Entry(option, said, Note(row, first));
        }
        return text + std::string(block.after);
    }
};

}  // namespace

std::string MakeHelp(std::span<const Command> commands)
{
    const Help help{commands};
    std::string text = std::string(kHead) + "\n命令：\n";
    for (const Command& c : commands)
        text += Entry(std::string(c.synopsis.empty() ? c.name : c.synopsis), c.help, "");
    for (const Block& block : kBlocks)
        text += "\n" + help.BlockText(block);
    return text + "\n" + std::string(kTail);
}

}  // namespace qz::cli
