// The help of qz7731r-cli, made from the command rows and the option rows,
// so that what it lists for a command is what the command takes.
#pragma once

#include "tools/cli/Options.h"

#include <span>
#include <string>

namespace qz::cli {

std::string MakeHelp(std::span<const Command> commands);

}  // namespace qz::cli
