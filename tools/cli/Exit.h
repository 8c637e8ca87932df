// The exit codes of qz7731r-cli: each means one thing.
#pragma once

namespace qz::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 1;    // bad command line or input refused by its check
inline constexpr int kExitPort = 2;     // the port cannot be opened (or is lost)
inline constexpr int kExitNoReply = 3;  // no reply within the time-out
inline constexpr int kExitBadReply = 4; // a reply that fails its checks
inline constexpr int kExitFailed = 5;   // station: at least one module failed
inline constexpr int kExitReport = 6;   // station: the report cannot be written

}  // namespace qz::cli
