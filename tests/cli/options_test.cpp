// The command line (operands that look like negative numbers, values after
// = or as the next word, options a command does not take) and the output.
#include "tools/cli/Commands.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qz::cli::ParseArgs;

// Takes the words a user types after the program name, by value, so adding the name in front
// leaves the caller's list, such as the const test parameter in BadLines, unchanged. The views are
// not copied into strings here, so the text behind them must live until the call returns.
qz::cli::Parsed Parse(std::vector<std::string_view> args)
{
    // The program name fills the first slot as in argv, so an empty list still reaches ParseArgs
    // as one word and gives the "缺少命令" error.
    args.insert(args.begin(), "qz7731r-cli");
    return ParseArgs(args, qz::cli::Commands());
}

TEST(Options, NegativeValuesAreOperandsAndValues)
{
    // The dash in "-80" must not turn it into an option: it stays the second operand, while --port
    // takes the next word and --retries the text after its equals sign.
    const auto p = Parse({"calibrate", "temperature", "-80", "--port", "COM3", "--retries=2"});
    // ASSERT rather than EXPECT, because the lines below dereference values that are set only when
    // parsing succeeded.
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.operands, (std::vector<std::string>{"temperature", "-80"}));
    EXPECT_EQ(*p.options.port, "COM3");
    EXPECT_EQ(*p.options.retries, "2");
    // A word after an option that needs a value is taken even though it starts with a dash.
    const auto q = Parse({"read", "--t-correction", "-1.5"});
    ASSERT_EQ(q.error, "");
    EXPECT_EQ(q.options.tCorrection, "-1.5");
}

// One refused command line, without the program name, and its full expected message. The views
// point at string literals, so copies of a row stay valid.
struct BadLine {
    std::vector<std::string_view> args;
    const char* error;
};

class BadLines : public ::testing::TestWithParam<BadLine> {};

// Compares the whole message, so rewording an error in the parser means changing its row in the
// table too.
TEST_P(BadLines, AreNamed) { EXPECT_EQ(Parse(GetParam().args).error, GetParam().error); }

// Each row has one mistake, so the expected message is unambiguous. The two rows with --csv and
// --json give them in opposite orders, once with another option between, and expect the same text.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLines,
    ::testing::Values(BadLine{{}, "缺少命令"}, BadLine{{"frob"}, "未知命令 frob"},
                      BadLine{{"read", "--frob"}, "未知选项 --frob"}, BadLine{{"read", "--port"}, "选项 --port 缺少值"},
                      BadLine{{"read", "--csv=1"}, "选项 --csv 不带值"},
                      BadLine{{"read-address", "--interval", "5"}, "命令 read-address 不接受选项 --interval"},
                      BadLine{{"read", "7"}, "命令 read 不带参数：7"},
                      BadLine{{"set-address", "1"}, "用法：set-address 原地址 目标地址"},
                      BadLine{{"calibrate", "temperature"}, "用法：calibrate temperature|humidity 值"},
                      BadLine{{"read", "--csv", "--json"}, "--csv 与 --json 只能选一个"},
                      BadLine{{"poll", "--json", "--interval", "5", "--csv"}, "--csv 与 --json 只能选一个"},
                      BadLine{{"ports", "--port", "COM1"}, "命令 ports 不接受选项 --port"},
                      BadLine{{"ports", "--rs485"}, "命令 ports 不接受选项 --rs485"},
                      BadLine{{"read", "--addresses", "1-5"}, "命令 read 不接受选项 --addresses"},
                      BadLine{{"scan", "--csv"}, "命令 scan 不接受选项 --csv"},
                      BadLine{{"scan", "3"}, "命令 scan 不带参数：3"}));

TEST(Options, LineOptionsForEveryCommandThatOpensOne)
{
    // This list is written by hand: a new command that takes the line options has to be added here
    // to be covered.
    for (const std::string_view command : {"read", "poll", "read-address", "find", "scan"}) {
        const auto p = Parse({command, "--echo", "on", "--rs485"});
        ASSERT_EQ(p.error, "") << command;
        EXPECT_EQ(*p.options.echo, "on");
        EXPECT_TRUE(p.options.rs485);
    }
    // The range stays as the text "3-12" in the parsed options; this test does not expect it to be
    // split into numbers.
    const auto scan = Parse({"scan", "--addresses=3-12", "--baud", "19200"});
    ASSERT_EQ(scan.error, "");
    EXPECT_EQ(*scan.options.addresses, "3-12");
    EXPECT_EQ(Parse({"ports", "--config-dir", "/tmp", "--json", "--verbose"}).error, "");
}

// The command table is the one list: each row parses with its operands,
// is refused without them with its own usage, and the help names it.
TEST(Options, EveryRowOfTheCommandTable)
{
    for (const qz::cli::Command& c : qz::cli::Commands()) {
        std::vector<std::string_view> args{c.name};
        // Fills the required number of operands with "1". Even calibrate must accept this,
        // although its usage asks for temperature or humidity, so parsing checks how many operands
        // there are and not what they say.
        for (std::size_t i = 0; i < c.operands; ++i)
            args.push_back("1");
        const auto p = Parse(args);
        EXPECT_EQ(p.error, "") << c.name;
        // Stops here on a null command, since the next line reads through the pointer.
        ASSERT_NE(p.command, nullptr) << c.name;
        EXPECT_EQ(p.command->name, c.name);
        EXPECT_NE(c.run, nullptr) << c.name;
        // One word too many: a command without operands names the extra word, while one with
        // operands answers with its usage line.
        args.push_back("extra");
        EXPECT_EQ(Parse(args).error, c.operands == 0 ? "命令 " + std::string(c.name) + " 不带参数：extra"
                                                     : "用法：" + std::string(c.usage))
            << c.name;
        // The two spaces before and the one after make the match exact: "  read " is not found in
        // "  read-address ", so the longer name cannot stand in for the shorter.
        EXPECT_NE(std::string(qz::cli::HelpText()).find("  " + std::string(c.name) + " "), std::string::npos) << c.name;
    }
}

using Listed = std::map<std::string, std::set<std::string>>;

// Cuts a list at each "、". The separator is several bytes long, so the next search starts after
// its full size: in "find、scan" the first end is 4, and the next name starts behind the whole
// mark. The last name has no separator after it and is added after the loop; text without a
// separator comes back as a single name.
std::set<std::string> Split(const std::string& names)
{
    std::set<std::string> split;
    std::string::size_type at = 0;
    for (auto end = names.find("、"); end != std::string::npos;
         at = end + std::string("、").size(), end = names.find("、", at))
        split.insert(names.substr(at, end - at));
    split.insert(names.substr(at));
    return split;
}

// What the help lists for each command, read from its text as a user reads
// it: the options its own entry names, and the entries of each block of
// options for the commands in the block's heading (every command under a
// block without one), or for the one its text begins with ("poll："),
// with the notes "（也用于 …）" and "（… 不接受）".
Listed ListedInHelp(const std::string& help)
{
    std::set<std::string> commands;
    for (const qz::cli::Command& c : qz::cli::Commands())
        commands.insert(std::string(c.name));
    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const std::regex optionName("--([a-z0-9][a-z0-9-]*)");
    const std::regex entryStart("^  --([a-z0-9][a-z0-9-]*)");
    // Matches an option, perhaps one placeholder word, then spaces and a command name directly
    // before "：", so that the entry belongs to that command alone.
    const std::regex onlyFor("^  --[a-z0-9-]+(?: \\S+)?\\s+([a-z][a-z-]*)：");
    // std::regex works on single chars here, so the class holds the bytes of "、" and matches a
    // whole list, which Split then cuts. It has no newline, so a note broken over two help lines
    // would not be found.
    const std::regex alsoFor("（也用于 ([a-z、-]+)）");
    const std::regex refusedBy("（([a-z、-]+) 不接受）");
    // The indent that marks a continuation line. If the help's text column moves left of it, those
    // lines are no longer joined to their entry and the notes or options on them are lost.
    const std::string continued(29, ' ');
    Listed listed;
    // None does not mean that entries are skipped: an option line outside a headed block is still
    // read and applies to all commands.
    enum class Section { None, Commands, Block } section = Section::None;
    std::set<std::string> heading;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) {
            section = Section::None;
            continue;
        }
        if (line == "命令：") {
            section = Section::Commands;
            continue;
        }
        std::smatch m;
        if (line[0] != ' ') {
            // A heading "名称（a、b）：" opens a block; other prose ends one.
            const auto open = line.find("（"), close = line.find("）");
            section = Section::None;
            if (open != std::string::npos && close != std::string::npos && line.ends_with("：")) {
                heading = Split(line.substr(open + std::string("（").size(), close - open - std::string("（").size()));
                section = Section::Block;
            }
            continue;
        }
        std::string entry = line;
        // Advancing i here consumes the continuation lines, so the outer loop does not read them
        // again as entries of their own.
        while (i + 1 < lines.size() && lines[i + 1].starts_with(continued))
            entry += "\n" + lines[++i];
        if (section == Section::Commands) {
            // The name runs from column 2 to the next space. Text that is not a known command,
            // such as an indented remark, is passed over.
            const std::string name = line.substr(2, line.find(' ', 2) - 2);
            if (!commands.contains(name))
                continue;
            for (auto it = std::sregex_iterator(entry.begin(), entry.end(), optionName); it != std::sregex_iterator();
                 ++it)
                listed[name].insert((*it)[1]);
            continue;
        }
        if (!std::regex_search(line, m, entryStart))
            continue;
        const std::string option = m[1];
        // The order of the steps below matters: start from the heading or all commands, narrow to
        // the one named in the text, add those in the "also" note, and last remove the refusing
        // ones, so a refusal wins over the rest.
        std::set<std::string> forCommands = section == Section::Block ? heading : commands;
        // The name is checked against the command table because ordinary lowercase text before "："
        // could match as well.
        if (std::regex_search(line, m, onlyFor) && commands.contains(m[1]))
            forCommands = {m[1]};
        if (std::regex_search(entry, m, alsoFor))
            forCommands.merge(Split(m[1]));
        if (std::regex_search(entry, m, refusedBy)) {
            for (const std::string& name : Split(m[1]))
                forCommands.erase(name);
        }
        for (const std::string& name : forCommands)
            listed[name].insert(option);
    }
    return listed;
}

// For every command: each option the help lists for it is taken, each
// other option is refused by name.
TEST(Options, EachCommandTakesWhatTheHelpListsForIt)
{
    const Listed listed = ListedInHelp(qz::cli::HelpText());
    std::set<std::string> options;
    for (const qz::cli::OptionRow& row : qz::cli::OptionRows())
        options.insert(std::string(row.name));
    // Joins the names from the option table and from the help, so an option present in only one of
    // them is still tried on each command and shows up as a failure.
    for (const auto& [command, names] : listed)
        options.insert(names.begin(), names.end());
    std::set<std::string> listedSomewhere;
    for (const qz::cli::Command& c : qz::cli::Commands()) {
        const std::string name(c.name);
        // Needed before at(), which throws for a command the help lists no options for.
        ASSERT_TRUE(listed.contains(name)) << name;
        const std::set<std::string>& forIt = listed.at(name);
        listedSomewhere.insert(forIt.begin(), forIt.end());
        for (const std::string& option : options) {
            // Owns the text as strings, because the views handed to Parse below point into it.
            std::vector<std::string> words{name};
            // Supplies the required operands, so that a missing one cannot cause an error that
            // hides the answer about the option.
            for (std::size_t i = 0; i < c.operands; ++i)
                words.emplace_back("1");
            const auto rows = qz::cli::OptionRows();
            const auto row =
                std::find_if(rows.begin(), rows.end(), [&option](const auto& r) { return r.name == option; });
            // An option with a value gets "=1" and a plain switch gets nothing, as either form on
            // the wrong kind is an error of its own: "--port=1" but "--csv".
            words.push_back("--" + option + (row != rows.end() && row->TakesValue() ? "=1" : ""));
            const auto p = Parse(std::vector<std::string_view>(words.begin(), words.end()));
            if (forIt.contains(option))
                EXPECT_EQ(p.error, "") << name << " --" << option;
            else
                EXPECT_EQ(p.error, "命令 " + name + " 不接受选项 --" + option) << name << " --" << option;
        }
    }
    // Every option is listed for some command, and the reading above finds
    // the help's notes: what find and scan refuse of the line's options.
    EXPECT_EQ(listedSomewhere, options);
    EXPECT_FALSE(listed.at("find").contains("baud"));
    EXPECT_FALSE(listed.at("find").contains("retries"));
    EXPECT_FALSE(listed.at("scan").contains("retries"));
    EXPECT_TRUE(listed.at("ports").contains("verbose"));
    EXPECT_TRUE(listed.at("ports").contains("json"));
    EXPECT_TRUE(listed.at("read").contains("count"));
}

// Help works both as an option and as a command word, and neither it nor --version runs into the
// missing command error that an empty line gives.
TEST(Options, HelpAndVersionNeedNoCommand)
{
    EXPECT_TRUE(Parse({"--help"}).options.help);
    EXPECT_TRUE(Parse({"help"}).options.help);
    EXPECT_TRUE(Parse({"--version"}).options.version);
    EXPECT_EQ(Parse({"--version"}).error, "");
}

// Text that is not entirely a whole number gives no result instead of a partial one: "5.5" does
// not become 5 and "" does not become 0. Numbers outside the bounds, here 101 and -1, are refused
// the same way.
TEST(Options, WholeNumbers)
{
    EXPECT_EQ(qz::cli::WholeNumber("50", 0, 100), 50);
    EXPECT_FALSE(qz::cli::WholeNumber("5.5", 0, 100));
    EXPECT_FALSE(qz::cli::WholeNumber("101", 0, 100));
    EXPECT_FALSE(qz::cli::WholeNumber("", 0, 100));
    EXPECT_FALSE(qz::cli::WholeNumber("-1", 0, 100));
}

}  // namespace

namespace {

// A missing reading keeps its place in each format: "-" in plain text, an empty field in CSV, null
// in JSON. Readings are passed as text, so "25.00" keeps its decimals, and an empty time in plain
// output also drops the space after it.
TEST(Output, RowsInTheThreeFormats)
{
    const qz::cli::Values both{std::string("25.00"), std::string("-2.00")};
    const qz::cli::Values first{std::string("0"), std::nullopt};
    using qz::cli::Format;
    EXPECT_EQ(qz::cli::Row(Format::Plain, "T", both), "T 25.00 -2.00\n");
    EXPECT_EQ(qz::cli::Row(Format::Plain, "", first), "0 -\n");
    EXPECT_EQ(qz::cli::Row(Format::Csv, "T", first), "T,0,\n");
    EXPECT_EQ(qz::cli::Row(Format::Json, "T", first), "{\"time\":\"T\",\"temperature\":0,\"humidity\":null}\n");
    EXPECT_EQ(qz::cli::Header(Format::Csv, true), "time,temperature,humidity\n");
    EXPECT_EQ(qz::cli::Header(Format::Json, true), "");
}

}  // namespace

// Covers both ways of giving a value, the next word and the equals sign, for the connect options;
// station is in this list too. ports must refuse them by name.
TEST(Options, ConnectOptionsForEveryCommandThatOpensALine)
{
    for (const std::string_view command : {"read", "poll", "read-address", "find", "scan", "station"}) {
        const auto p = Parse({command, "--connect-timeout", "500", "--connect-delay=200"});
        ASSERT_EQ(p.error, "") << command;
        EXPECT_EQ(*p.options.connectTimeout, "500");
        EXPECT_EQ(*p.options.connectDelay, "200");
    }
    EXPECT_EQ(Parse({"ports", "--connect-delay", "200"}).error, "命令 ports 不接受选项 --connect-delay");
}
