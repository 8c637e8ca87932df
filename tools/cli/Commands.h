// The commands of qz7731r-cli, each a function of its own over the shared
// parts: the window's checks and frames (protocol/), the line, the reply
// checks and the output.
#pragma once

#include "tools/cli/Options.h"

#include <span>
#include <string>

namespace qz::cli {

// The tool's commands, one row each.
std::span<const Command> Commands();

// Runs the parsed command line; returns the exit code.
int Run(const Parsed& parsed);

// The help text (Chinese, exit codes included).
const std::string& HelpText();

}  // namespace qz::cli
