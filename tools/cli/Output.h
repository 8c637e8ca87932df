// What qz7731r-cli prints on stdout: readings as lines of text, CSV or JSON
// (one object per line), with the window's texts for the values.
#pragma once

#include "line/IsoTime.h"
#include "tools/cli/Options.h"

#include <array>
#include <ctime>
#include <optional>
#include <string>

namespace qz::cli {

// The two value boxes after a reply: temperature, humidity; none where the
// reply wrote no text into that box.
using Values = std::array<std::optional<std::string>, 2>;

// A reading's time, as every program writes it.
using line::IsoTime;

// The header line of a format (CSV only), with or without the time column.
std::string Header(Format format, bool timed);
// One reading as one line, newline included; `time` empty for no time column.
std::string Row(Format format, const std::string& time, const Values& values);

}  // namespace qz::cli
