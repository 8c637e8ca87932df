// The command-line tool's checks beyond the window's: a value the window
// would send but the module would read back as another number is refused
// here, as a script gets no second look at what went out.
#pragma once

#include "protocol/commands.h"
#include "protocol/frames.h"

#include <string>
#include <string_view>

namespace qz::cli {

struct CalibrationValue {
    CmdFrame frame{};
    long value = 0;       // as the module reads the word back
    std::string warning;  // outside the range the window's labels advise; empty otherwise
};

// index 0 temperature, 1 humidity; `option` names the value in the texts
// ("calibrate temperature", "--t-calibration"). The refusal's text, or empty.
std::string CheckCalibrationValue(int index, std::string_view text, const std::string& option,
                                  CalibrationValue& checked);

// The module's rates (protocol/commands.h), as the help names them.
using qz::IsModuleRate;

}  // namespace qz::cli
