#include "tools/cli/Options.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace qz::cli {

namespace {

struct OptionSpec {
    std::string_view name;
    // Commands that take it; empty: every command.
    std::vector<std::string_view> commands;
    std::function<void(Options&, const std::string&)> take;  // null for a flag
    std::function<void(Options&)> flag;
};


const std::vector<OptionSpec>& Specs()
{
    static const std::vector<std::string_view> kQuery{"read", "poll"};
    static const std::vector<std::string_view> kLine{"read", "poll", "read-address", "set-address", "calibrate",
                                                     "station"};
    static const std::vector<std::string_view> kStation{"station"};
    static const std::vector<OptionSpec> specs{
        {"port", {}, [](Options& o, const std::string& v) { o.port = v; }, {}},
        {"baud", {"read", "poll", "read-address", "set-address", "calibrate", "scan", "station"},
         [](Options& o, const std::string& v) { o.baud = v; }, {}},
        {"config-dir", {}, [](Options& o, const std::string& v) { o.configDir = v; }, {}},
        {"timeout", {}, [](Options& o, const std::string& v) { o.timeout = v; }, {}},
        {"retries", kLine, [](Options& o, const std::string& v) { o.retries = v; }, {}},
        {"address", kQuery, [](Options& o, const std::string& v) { o.address = v; }, {}},
        {"function", kQuery, [](Options& o, const std::string& v) { o.function = v; }, {}},
        {"start", kQuery, [](Options& o, const std::string& v) { o.start = v; }, {}},
        {"length", kQuery, [](Options& o, const std::string& v) { o.length = v; }, {}},
        {"count", {"read", "poll", "station"}, [](Options& o, const std::string& v) { o.count = v; }, {}},
        {"t-correction", kQuery, [](Options& o, const std::string& v) { o.tCorrection = v; }, {}},
        {"h-correction", kQuery, [](Options& o, const std::string& v) { o.hCorrection = v; }, {}},
        {"interval", {"poll"}, [](Options& o, const std::string& v) { o.interval = v; }, {}},
        {"addresses", {"scan", "station"}, [](Options& o, const std::string& v) { o.addresses = v; }, {}},
        {"csv", {"read", "poll", "calibrate"}, {}, [](Options& o) {
             if (o.format == Format::Json)
                 o.formatClash = true;
             o.format = Format::Csv;
         }},
        {"json", {"read", "poll", "calibrate", "ports", "station"}, {}, [](Options& o) {
             if (o.format == Format::Csv)
                 o.formatClash = true;
             o.format = Format::Json;
         }},
        {"echo", {}, [](Options& o, const std::string& v) { o.echo = v; }, {}},
        {"rs485", {}, {}, [](Options& o) { o.rs485 = true; }},
        {"all-modules", {"calibrate"}, {}, [](Options& o) { o.allModules = true; }},
        {"connect-timeout", {}, [](Options& o, const std::string& v) { o.connectTimeout = v; }, {}},
        {"connect-delay", {}, [](Options& o, const std::string& v) { o.connectDelay = v; }, {}},
        {"frame-gap", {}, [](Options& o, const std::string& v) { o.frameGap = v; }, {}},
        {"report", kStation, [](Options& o, const std::string& v) { o.report = v; }, {}},
        {"t-calibration", kStation, [](Options& o, const std::string& v) { o.tCalibration = v; }, {}},
        {"h-calibration", kStation, [](Options& o, const std::string& v) { o.hCalibration = v; }, {}},
        {"expect-temperature", kStation, [](Options& o, const std::string& v) { o.expectTemperature = v; }, {}},
        {"expect-humidity", kStation, [](Options& o, const std::string& v) { o.expectHumidity = v; }, {}},
        {"verbose", {}, {}, [](Options& o) { o.verbose = true; }},
        {"help", {}, {}, [](Options& o) { o.help = true; }},
        {"version", {}, {}, [](Options& o) { o.version = true; }},
    };
    return specs;
}

const OptionSpec* Find(std::string_view name)
{
    for (const OptionSpec& spec : Specs()) {
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

}  // namespace

Parsed ParseArgs(const std::vector<std::string_view>& args, std::span<const Command> commands)
{
    Parsed parsed;
    Options& o = parsed.options;
    std::size_t i = 1;
    // Options may come before the command too: --help, --version, --port ...
    std::vector<std::pair<const OptionSpec*, std::string>> seen;
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--" && !o.command.empty()) {
            o.operands.insert(o.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            std::string_view name = arg.substr(2);
            std::optional<std::string> value;
            if (const auto eq = name.find('='); eq != std::string_view::npos) {
                value = std::string(name.substr(eq + 1));
                name = name.substr(0, eq);
            }
            const OptionSpec* spec = Find(name);
            if (!spec) {
                parsed.error = "未知选项 --" + std::string(name);
                return parsed;
            }
            if (spec->take && !value) {
                if (i + 1 >= args.size()) {
                    parsed.error = "选项 --" + std::string(name) + " 缺少值";
                    return parsed;
                }
                value = std::string(args[++i]);
            }
            if (!spec->take && value) {
                parsed.error = "选项 --" + std::string(name) + " 不带值";
                return parsed;
            }
            seen.emplace_back(spec, value.value_or(""));
            continue;
        }
        if (o.command.empty()) {
            const auto row = std::find_if(commands.begin(), commands.end(),
                                          [arg](const Command& c) { return c.name == arg; });
            if (row == commands.end()) {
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
    for (const auto& [spec, value] : seen) {
        // A command that opens no line takes none of the line's options.
        const bool forLine = spec->name != "config-dir" && spec->name != "verbose" && spec->name != "help" &&
                             spec->name != "version" && spec->name != "json";
        if ((!o.command.empty() && !spec->commands.empty() &&
             std::find(spec->commands.begin(), spec->commands.end(), o.command) == spec->commands.end()) ||
            (parsed.command && !parsed.command->opensLine && forLine)) {
            parsed.error = "命令 " + o.command + " 不接受选项 --" + std::string(spec->name);
            return parsed;
        }
        if (spec->take)
            spec->take(o, value);
        else
            spec->flag(o);
    }
    if (o.formatClash) {
        parsed.error = "--csv 与 --json 只能选一个";
        return parsed;
    }
    if (o.help || o.version)
        return parsed;
    if (o.command.empty()) {
        parsed.error = "缺少命令";
        return parsed;
    }
    if (o.operands.size() != parsed.command->operands) {
        if (parsed.command->operands == 0)
            parsed.error = "命令 " + o.command + " 不带参数：" + o.operands.front();
        else
            parsed.error = "用法：" + std::string(parsed.command->usage);
    }
    return parsed;
}

std::optional<long> WholeNumber(std::string_view text, long low, long high)
{
    long value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || ptr != last || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace qz::cli
