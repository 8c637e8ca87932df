// qz7731r-cli station: commissions modules plugged onto the line one after
// another (address, calibration, readings) and keeps a record of each.
#pragma once

#include "tools/cli/Options.h"

namespace qz::cli {

// Returns the exit code: 0 when every recorded module passed, 5 when one failed.
int RunStation(const Options& options);

}  // namespace qz::cli
