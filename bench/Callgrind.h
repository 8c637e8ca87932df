// A program run under valgrind's callgrind, and its instruction count: a
// figure the shared machine's load does not blur.
#pragma once

#include "tests/support/ChildProcess.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qz::bench {

// Instructions (callgrind's total over all threads) of a run under valgrind.
inline double Instructions(const std::string& file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals: ", 0) == 0)
            return std::strtod(line.c_str() + 8, nullptr);
    }
    return NAN;
}

inline std::vector<std::string> Callgrind(const std::string& out, std::vector<std::string> args)
{
    std::vector<std::string> all = {test::FindInPath("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace qz::bench
