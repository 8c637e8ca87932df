// A reading's time for people and files: every program (the CLI's poll and
// station, the monitor's MQTT payloads) writes it one way.
#pragma once

#include <ctime>
#include <string>

namespace qz::line {

// ISO 8601 local time with milliseconds and the offset: 2026-12-31T16:05:09.042+08:00
std::string IsoTime(const timespec& realtime);

}  // namespace qz::line
