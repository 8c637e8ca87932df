// qz7731r-cli ports: COM1 to COM16 as the window maps them, with what the
// system knows of each device and whether this user may open it.
#pragma once

#include "tools/cli/Options.h"

namespace qz::cli {

int RunPorts(const Options& o);

}  // namespace qz::cli
