// The production-line station's own time per module (section "station" of
// bench/run): the real qz7731r-cli station against the simulator's bench of
// modules, paced as a 9600-baud line.
#pragma once

#include <string>

namespace qz::bench {

struct StationBench {
    std::string markdown;  // the section, headed "## ..."
    std::string goal;      // the goal's row: what, figure, met
    std::string figure;
    bool met = false;
    const char* why = "";  // what stood in the way, where the goal was missed
};

StationBench StationSection(bool quick);

}  // namespace qz::bench
