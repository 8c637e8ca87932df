// The readings in Prometheus's text format (0.0.4): base units in the
// names, a HELP and TYPE line for each family; and the same text as a file
// for node-exporter's textfile collector, replaced in one rename.
#pragma once

#include "tools/monitor/Readings.h"

#include <string>

namespace qz::monitor {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string RenderMetrics(const Snapshot& snapshot);

// Writes DIR/qz7731r.prom through a temporary file in DIR (whose name the
// collector skips) and a rename; false with errno set when it cannot.
bool WriteTextfile(const std::string& dir, const std::string& text);

}  // namespace qz::monitor
