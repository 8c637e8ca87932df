// The command-line tool beside libmodbus and mbpoll (section 6 of bench/run).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qz::bench {

struct CliGoal {
    std::string what;
    std::string figure;
    bool met = false;
    const char* why = "";
};

// Runs the measurements, writes the section through `say` (Markdown) and
// returns its goals for the report's table.
std::vector<CliGoal> CliSection(bool quick, const std::function<void(const std::string&)>& say);

}  // namespace qz::bench
