// The command line of qz7731r-cli: a command, its operands and GNU-style
// options (--name VALUE or --name=VALUE). Values stay texts here; each
// command checks the ones it uses, as the window checks its boxes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::cli {

enum class Format { Plain, Csv, Json };

struct Options {
    std::string command;                 // read, poll, read-address, ..., station
    std::vector<std::string> operands;   // set-address OLD NEW, calibrate WHAT VALUE
    std::optional<std::string> port;
    std::optional<std::string> baud;
    std::optional<std::string> configDir;
    std::optional<std::string> timeout;
    std::optional<std::string> retries;
    // The query, with the window's defaults.
    std::string address = "1";
    std::string function = "3";
    std::string start = "0";
    std::optional<std::string> length;   // --length, or read's --count
    std::string tCorrection = "0";
    std::string hCorrection = "0";
    std::optional<std::string> interval;
    std::optional<std::string> addresses;  // scan, station: A-B
    std::optional<std::string> count;    // poll: readings; read: registers; station: modules
    // station
    std::optional<std::string> report;
    std::optional<std::string> tCalibration;
    std::optional<std::string> hCalibration;
    std::optional<std::string> expectTemperature;  // LO:HI
    std::optional<std::string> expectHumidity;
    Format format = Format::Plain;
    bool formatClash = false;            // --csv and --json both given
    std::optional<std::string> echo;     // auto, on, off
    bool rs485 = false;
    bool allModules = false;             // calibrate: every module on the line, unchecked
    std::optional<std::string> connectTimeout;  // network lines, milliseconds
    std::optional<std::string> connectDelay;
    std::optional<std::string> frameGap;        // RTU lines, milliseconds
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// One command of the tool, in the manner of git's commands[]: adding a
// command is adding a row (and its options' rows below).
struct Command {
    std::string_view name;
    std::size_t operands = 0;     // how many it takes
    std::string_view usage;       // said when the operands do not fit; empty for none
    bool opensLine = true;        // takes the line's options (ports only lists)
    bool endsOnSignal = false;    // a stop is its normal end, with its summary (poll, station)
    int (*run)(const Options&) = nullptr;
};

struct Parsed {
    Options options;
    const Command* command = nullptr;  // the row of options.command
    std::string error;  // empty when the line is well formed
};

// argv[0] is the program. Anything after a command that does not begin
// with "--" is an operand, so a negative value needs no "--" before it.
Parsed ParseArgs(const std::vector<std::string_view>& args, std::span<const Command> commands);

// The whole number in text, from low to high; none otherwise.
std::optional<long> WholeNumber(std::string_view text, long low, long high);

}  // namespace qz::cli
