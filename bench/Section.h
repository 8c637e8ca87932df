// A section of the report: its Markdown and its goals, made by a function
// of its own from the options alone; sections share no state.
#pragma once

#include "bench/Format.h"

#include <string>
#include <vector>

namespace qz::bench {

struct Options {
    bool quick = false;        // smaller counts
    bool withExtras = false;   // the traffic log and trend windows open
};

struct Goal {
    std::string what;
    std::string figure;
    bool met = false;
    std::string why;  // what stands in the way, for a goal missed
};

struct Section {
    std::string markdown;
    std::vector<Goal> goals;

    __attribute__((format(printf, 2, 3))) void Say(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        markdown += VPrintf(format, args);
        va_end(args);
    }
};

// What prints progress on stderr while a section runs.
inline void Progress(const std::string& what) { std::fprintf(stderr, "qz-bench: %s\n", what.c_str()); }

Section RoundTripSection(const Options& options);
Section CadenceSection(const Options& options);
Section WindowCpuSection(const Options& options);
Section PacedSection(const Options& options);
Section StartupSection(const Options& options);
Section CliSection(const Options& options);
Section StationSection(const Options& options);
Section NetworkSection(const Options& options);
Section MonitorSection(const Options& options);
Section GatewaySection(const Options& options);

}  // namespace qz::bench
