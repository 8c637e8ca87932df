// The command line of qz7731r-cli: a command, its operands and GNU-style
// options (--name VALUE or --name=VALUE). Values stay texts here; each
// command checks the ones it uses, as the window checks its boxes.
#pragma once

#include "protocol/numbers.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qz::cli {

enum class Format { Plain, Csv, Json };

struct Options {
    std::string command;                // read, poll, read-address, ..., station
    std::vector<std::string> operands;  // set-address OLD NEW, calibrate WHAT VALUE
    std::optional<std::string> port;
    std::optional<std::string> baud;
    std::optional<std::string> configDir;
    std::optional<std::string> timeout;
    std::optional<std::string> retries;
    // The query, with the window's defaults.
    std::string address = "1";
    std::string function = "3";
    std::string start = "0";
    std::optional<std::string> length;  // --length, or read's --count
    std::string tCorrection = "0";
    std::string hCorrection = "0";
    std::optional<std::string> interval;
    std::optional<std::string> addresses;  // scan, station: A-B
    std::optional<std::string> count;      // poll: readings; read: registers; station: modules
    // station
    std::optional<std::string> report;
    std::optional<std::string> tCalibration;
    std::optional<std::string> hCalibration;
    std::optional<std::string> expectTemperature;  // LO:HI
    std::optional<std::string> expectHumidity;
    Format format = Format::Plain;
    bool formatClash = false;         // --csv and --json both given
    std::optional<std::string> echo;  // auto, on, off
    bool rs485 = false;
    bool allModules = false;                    // calibrate: every module on the line, unchecked
    std::optional<std::string> connectTimeout;  // network lines, milliseconds
    std::optional<std::string> connectDelay;
    std::optional<std::string> frameGap;        // RTU lines, milliseconds
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// Where an option is told: a block of the help's options, or the text of
// the command that takes it (poll's --interval).
enum class Group { Line, Query, Station, Program, CommandText };

// What an option fills: a text, a flag, or something of its own (--csv).
using Fill =
    std::variant<std::optional<std::string> Options::*, std::string Options::*, bool Options::*, void (*)(Options&)>;

// One option, one row: the parser and the help's blocks read these. An
// option that means another thing for some commands has a row for each
// meaning, its help for the commands in `only`.
struct OptionRow {
    std::string_view name = {};  // without the "--"
    Group group = Group::CommandText;
    std::string_view value = {};  // the value's name in the help; empty for a flag
    std::string_view only = {};   // the one command this text is for; empty: its block's
    Fill fill;
    std::string_view help = {};  // its text in the help, lines split by '\n'

    bool TakesValue() const;
};

std::span<const OptionRow> OptionRows();

// The names of options, in the help's order.
using OptionList = std::vector<std::string_view>;
// The options told in a block of the help.
OptionList InGroup(Group group);
OptionList operator+(OptionList list, const OptionList& more);
OptionList Without(OptionList list, const OptionList& names);

// One command of the tool, in the manner of git's commands[]: adding a
// command is adding a row; what it takes and its help are in the row.
struct Command {
    std::string_view name = {};
    std::string_view synopsis = {};  // the help's first column; empty: the name
    std::string_view help = {};      // its text in the help, lines split by '\n'
    std::size_t operands = 0;        // how many it takes
    std::string_view usage = {};     // said when the operands do not fit; empty for none
    OptionList options = {};         // what it takes besides the program's own (--help, --version)
    bool endsOnSignal = false;       // a stop is its normal end, with its summary (poll, station)
    int (*run)(const Options&) = nullptr;

    bool Takes(std::string_view option) const;
};

struct Parsed {
    Options options;
    const Command* command = nullptr;  // the row of options.command
    std::string error;                 // empty when the line is well formed
};

// argv[0] is the program. Anything after a command that does not begin
// with "--" is an operand, so a negative value needs no "--" before it.
Parsed ParseArgs(const std::vector<std::string_view>& args, std::span<const Command> commands);

// Whole numbers of the options: protocol/numbers.h's, as for every program.
using qz::WholeNumber;

}  // namespace qz::cli
