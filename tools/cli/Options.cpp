/*
 * Turns the argument list into an Options value by looking up each long option in one static table
 * of rows. ParseArgs walks the arguments once, gets the row from Find and notes it with its value;
 * Apply fills the fields only after the walk, when the command is known and Command::Takes can say
 * whether it accepts the option. InGroup, operator+ and Without make and combine lists of option
 * names of the kind Command::options holds. The first error found ends the parse and comes back as
 * text in Parsed::error.
 */
#include "tools/cli/Options.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace qz::cli {

namespace {

// The clash is sticky: once set, no later option clears it. With --csv --json, this sets Csv, then
// TakeJson finds Csv and records the clash; --csv twice finds no Json and stays well formed.
void TakeCsv(Options& o)
{
    o.formatClash = o.formatClash || o.format == Format::Json;
    o.format = Format::Csv;
}

void TakeJson(Options& o)
{
    // Must look at the old format before the next line overwrites it, or a preceding --csv would
    // go unnoticed.
    o.formatClash = o.formatClash || o.format == Format::Csv;
    o.format = Format::Json;
}

// The options in the help's order; a block's rows are its entries, their
// texts as the help shows them. Adding an option is adding a row (and the
// field of Options it fills): a row of a block reaches every command whose
// row takes that block; one that only some commands take goes by name into
// their rows, and their text names it where it has no block.
// clang-format off
const OptionRow kOptionRows[] = {
    {.name = "port", .group = Group::Line, .value = "COMn|设备路径|rtu+tcp://主机:端口|tcp://主机:端口",
     .fill = &Options::port,
     .help = "COMn 按窗口的端口对应（ports/COMn 链接，其次 USB 适配器；\n"
             "ports/COMn 也可以是写有网络地址的一行文本文件），COM1 到\n"
             "COM16；rtu+tcp://：经透明串口服务器原样传送 RTU 帧；\n"
             "tcp://：Modbus TCP（MBAP，单元标识为模块地址）；\n"
             "主机为名称、IPv4 地址或 [IPv6] 地址；\n"
             "不指定时用 comm.set 中的端口"},
    {.name = "baud", .group = Group::Line, .value = "速率", .fill = &Options::baud,
     .help = "4800、9600、14400 或 19200（模块只用这四种，其他速率拒绝）；\n"
             "不指定时用 comm.set 中的速率（没有则 9600）"},
    {.name = "config-dir", .group = Group::Line, .value = "文件夹", .fill = &Options::configDir,
     .help = "comm.set 和 ports/ 所在的文件夹（默认与窗口相同：本程序\n"
             "所在文件夹；安装的程序为 $XDG_CONFIG_HOME/qz7731r-tool，\n"
             "即 ~/.config/qz7731r-tool，除非程序旁有 comm.set）"},
    {.name = "timeout", .group = Group::Line, .value = "毫秒", .fill = &Options::timeout,
     .help = "每条命令等待应答的时间（默认 1000；find 每个速率 500；\n"
             "scan 按线路速率计算；station 300；tcp:// 上等待网关自己的\n"
             "应答，默认最多 3000）"},
    {.name = "retries", .group = Group::Line, .value = "次数", .fill = &Options::retries,
     .help = "无应答或应答错误时重发的次数（默认 0）"},
    {.name = "echo", .group = Group::Line, .value = "auto|on|off", .fill = &Options::echo,
     .help = "命令回显（两线适配器）：auto 收到与命令相同的 8 字节时丢弃\n"
             "（默认），on 总是等待回显，off 不处理回显"},
    {.name = "connect-timeout", .group = Group::Line, .value = "毫秒", .fill = &Options::connectTimeout,
     .help = "网络线路的连接超时（默认 3000）"},
    {.name = "connect-delay", .group = Group::Line, .value = "毫秒", .fill = &Options::connectDelay,
     .help = "网络线路：每次连接后等待这么久再发送第一条命令（默认 0；\n"
             "有些转换器会丢失紧随连接而来的命令）"},
    {.name = "frame-gap", .group = Group::Line, .value = "毫秒", .fill = &Options::frameGap,
     .help = "RTU 线路（串口、rtu+tcp://）每条命令前线路至少静默这么久（默认\n"
             "按 Modbus RTU 规则：3.5 个字符时间，9600 波特为 4.01 毫秒，\n"
             "19200 以上 1.75 毫秒）；0 不等待"},
    {.name = "rs485", .group = Group::Line, .fill = &Options::rs485,
     .help = "开启内核 RS-485 模式（TIOCSRS485，发送时 RTS 有效），用于\n"
             "由 UART 控制收发器的板卡；USB 适配器不需要"},
    {.name = "verbose", .group = Group::Line, .fill = &Options::verbose,
     .help = "在标准错误输出上显示发送和接收的字节、丢弃的回显和杂散字节，\n"
             "以及系统的原始错误信息"},

    {.name = "address", .group = Group::Query, .value = "地址", .fill = &Options::address,
     .help = "设备地址 1-255（默认 1）"},
    {.name = "function", .group = Group::Query, .value = "功能码", .fill = &Options::function,
     .help = "功能码（默认 3）"},
    {.name = "start", .group = Group::Query, .value = "起始地址", .fill = &Options::start,
     .help = "起始地址（默认 0）"},
    {.name = "length", .group = Group::Query, .value = "1|2", .fill = &Options::length, .help = "数据长度（默认 2）"},
    {.name = "count", .group = Group::Query, .value = "1|2", .only = "read", .fill = &Options::count,
     .help = "同 --length"},
    {.name = "t-correction", .group = Group::Query, .value = "值", .fill = &Options::tCorrection,
     .help = "温度显示修正（默认 0）"},
    {.name = "h-correction", .group = Group::Query, .value = "值", .fill = &Options::hCorrection,
     .help = "湿度显示修正（默认 0）"},
    {.name = "count", .group = Group::Query, .value = "次数", .only = "poll", .fill = &Options::count,
     .help = "读取的次数（默认不限）"},
    {.name = "csv", .group = Group::Query, .fill = TakeCsv, .help = "CSV 格式，带标题行"},
    {.name = "json", .group = Group::Query, .fill = TakeJson,
     .help = "JSON 格式，每行一个对象；\n不能与 --csv 同时使用"},

    {.name = "addresses", .group = Group::Station, .value = "A-B", .fill = &Options::addresses,
     .help = "新地址的范围（1-35）；已有报告时从其中通过模块的最高地址\n"
             "之后继续；用完后停止"},
    {.name = "report", .group = Group::Station, .value = "文件", .fill = &Options::report,
     .help = "报告：CSV（带标题行），每个模块写完一条并写入磁盘后才\n"
             "处理下一个；字段 time,port,adapter,old_address,\n"
             "new_address,temperature,humidity,t_calibration,\n"
             "h_calibration,result,reason"},
    {.name = "json", .group = Group::Station, .fill = TakeJson,
     .help = "报告改为 JSON Lines（每行一个对象，字段相同）"},
    {.name = "t-calibration", .group = Group::Station, .value = "值", .fill = &Options::tCalibration,
     .help = "写入的温度校准值（同 calibrate temperature）"},
    {.name = "h-calibration", .group = Group::Station, .value = "值", .fill = &Options::hCalibration,
     .help = "写入的湿度校准值（同 calibrate humidity）"},
    {.name = "expect-temperature", .group = Group::Station, .value = "下限:上限", .fill = &Options::expectTemperature,
     .help = "温度读数的允许范围（如 20:30），超出则该模块失败"},
    {.name = "expect-humidity", .group = Group::Station, .value = "下限:上限", .fill = &Options::expectHumidity,
     .help = "湿度读数的允许范围"},
    {.name = "count", .group = Group::Station, .value = "个数", .fill = &Options::count,
     .help = "处理这么多个模块后结束"},

    {.name = "help", .group = Group::Program, .fill = &Options::help, .help = "显示本帮助"},
    {.name = "version", .group = Group::Program, .fill = &Options::version, .help = "显示版本"},

    // Told in the text of the commands that take them.
    {.name = "interval", .fill = &Options::interval},
    {.name = "all-modules", .fill = &Options::allModules},
};
// clang-format on

const OptionRow* Find(std::string_view name)
{
    // The first row of a name wins. "count" and "json" have several rows, which differ in group
    // and help but fill the same field, so the first serves for parsing; rows sharing a name must
    // keep the same fill.
    for (const OptionRow& row : kOptionRows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

// Writes one parsed option into the field its row names. The value matters only for the two text
// kinds; functions and flags ignore it.
void Apply(const OptionRow& row, Options& o, const std::string& value)
{
    std::visit(
        [&](auto fill) {
            using Type = decltype(fill);
            // Resolved at compile time for each alternative of Fill, since the assignments do not
            // compile for all of them. The last branch takes both the plain and the optional
            // string member; a new alternative would land there too unless it gets its own branch.
            if constexpr (std::is_same_v<Type, void (*)(Options&)>)
                fill(o);
            else if constexpr (std::is_same_v<Type, bool Options::*>)
                o.*fill = true;
            else
                o.*fill = value;
        },
        row.fill);
}

}  // namespace

bool OptionRow::TakesValue() const
{
    // Derived from the kind of field, not from the row's `value` text, which is only for the help.
    // The two string kinds take a value; flags and functions such as TakeCsv do not.
    return std::holds_alternative<std::optional<std::string> Options::*>(fill) ||
           std::holds_alternative<std::string Options::*>(fill);
}

std::span<const OptionRow> OptionRows() { return kOptionRows; }

OptionList InGroup(Group group)
{
    OptionList names;
    for (const OptionRow& row : kOptionRows) {
        // A name with two rows in one block is listed once: Query has "count" for read and again
        // for poll, and the list gets a single "count" at the place of the first.
        if (row.group == group && std::find(names.begin(), names.end(), row.name) == names.end())
            names.push_back(row.name);
    }
    return names;
}

// Union that keeps order: names of `list` stay where they are and new ones follow at the end. {a,
// b} + {b, c} gives {a, b, c}.
OptionList operator+(OptionList list, const OptionList& more)
{
    for (const std::string_view name : more) {
        if (std::find(list.begin(), list.end(), name) == list.end())
            list.push_back(name);
    }
    return list;
}

// Names in `names` that `list` does not hold are ignored, and the rest keep their order. `list` is
// a copy, so the caller's own stays as it was.
OptionList Without(OptionList list, const OptionList& names)
{
    std::erase_if(
        list, [&names](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); });
    return list;
}

bool Command::Takes(std::string_view option) const
{
    // --help and --version belong to every command without being in its list. Everything else,
    // including rows of the CommandText group, has to be listed by name.
    if (const OptionRow* row = Find(option); row && row->group == Group::Program)
        return true;
    return std::find(options.begin(), options.end(), option) != options.end();
}

// The result's `command` points into `commands`, so those rows must outlive it. It is null when no
// command was recognised, which is also possible without an error, as with --version alone.
Parsed ParseArgs(const std::vector<std::string_view>& args, std::span<const Command> commands)
{
    Parsed parsed;
    Options& o = parsed.options;
    // Skips the program's name. An empty list, or one with just that name, falls through to the
    // missing-command error.
    std::size_t i = 1;
    // Options may come before the command too: --help, --version, --port ...
    std::vector<std::pair<const OptionRow*, std::string>> seen;
    // Options are collected here and applied after the loop: one that precedes the command cannot
    // be checked against it yet. Their order is kept, so of two --port values the later one wins.
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Only the exact text -h is taken, so an operand like -5 passes on to the operands below.
        if (arg == "-h") {
            o.help = true;
            continue;
        }
        // After a command, "--" makes all that follows operands, even texts that begin with "--".
        if (arg == "--" && !o.command.empty()) {
            o.operands.insert(o.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            std::string_view name = arg.substr(2);
            std::optional<std::string> value;
            // Split at the first '=', so the value may contain more of them. --port= gives an
            // empty value, not a missing one, and the next argument is left alone.
            if (const auto eq = name.find('='); eq != std::string_view::npos) {
                value = std::string(name.substr(eq + 1));
                name = name.substr(0, eq);
            }
            const OptionRow* spec = Find(name);
            if (!spec) {
                parsed.error = "未知选项 --" + std::string(name);
                return parsed;
            }
            if (spec->TakesValue() && !value) {
                if (i + 1 >= args.size()) {
                    parsed.error = "选项 --" + std::string(name) + " 缺少值";
                    return parsed;
                }
                // The next argument is taken whatever it looks like, so --t-correction -0.5 works
                // without '='. Advancing i here keeps the loop from reading it again.
                value = std::string(args[++i]);
            }
            // Reached with a value only through '=', so --csv=1 and even --csv= are refused.
            if (!spec->TakesValue() && value) {
                parsed.error = "选项 --" + std::string(name) + " 不带值";
                return parsed;
            }
            seen.emplace_back(spec, value.value_or(""));
            continue;
        }
        if (o.command.empty()) {
            const auto row =
                std::find_if(commands.begin(), commands.end(), [arg](const Command& c) { return c.name == arg; });
            if (row == commands.end()) {
                // The word "help" acts like --help unless `commands` has a row of that name. The
                // command stays empty, so in "help read" the next word is still looked up and the
                // caller gets both the flag and the row.
                parsed.error = arg == "help" ? "" : "未知命令 " + std::string(arg);
                if (arg == "help")
                    o.help = true;
                if (!parsed.error.empty())
                    return parsed;
                continue;
            }
            o.command = std::string(arg);
            parsed.command = &*row;
            continue;
        }
        o.operands.emplace_back(arg);
    }
    // Without a command there is nothing to check against, and the options are simply applied; the
    // checks below then decide whether the line can stand without one.
    for (const auto& [spec, value] : seen) {
        if (parsed.command && !parsed.command->Takes(spec->name)) {
            parsed.error = "命令 " + o.command + " 不接受选项 --" + std::string(spec->name);
            return parsed;
        }
        Apply(*spec, o, value);
    }
    if (o.formatClash) {
        parsed.error = "--csv 与 --json 只能选一个";
        return parsed;
    }
    // Leaves before the command and operand checks, so "set-address --help" is well formed without
    // its operands. Unknown or unaccepted options and a format clash have already been reported by
    // then.
    if (o.help || o.version)
        return parsed;
    if (o.command.empty()) {
        parsed.error = "缺少命令";
        return parsed;
    }
    // `command` is not null here, because it is set together with o.command, which was just found
    // not empty.
    if (o.operands.size() != parsed.command->operands) {
        // A mismatch with 0 expected means at least one operand was given, so front() exists.
        if (parsed.command->operands == 0)
            parsed.error = "命令 " + o.command + " 不带参数：" + o.operands.front();
        else
            parsed.error = "用法：" + std::string(parsed.command->usage);
    }
    return parsed;
}

}  // namespace qz::cli
