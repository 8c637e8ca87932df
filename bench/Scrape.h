// The monitor's /metrics as the benches read it.
#pragma once

#include "tests/monitor/Engines.h"

#include <cstdlib>
#include <sstream>
#include <string>

namespace qz::bench {

// The sum of a family's samples over the modules (and results) of a scrape;
// with `holding`, only the samples whose line holds it.
inline double Total(const std::string& metrics, const std::string& prefix, const std::string& holding = {})
{
    double sum = 0;
    std::istringstream in(metrics);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0 && line.find(holding) != std::string::npos)
            sum += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    }
    return sum;
}

inline std::string Scrape(int port)
{
    const test::HttpReply r = test::HttpGet(port, "/metrics");
    return r.status == 200 ? r.body : std::string();
}

}  // namespace qz::bench
