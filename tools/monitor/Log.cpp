#include "tools/monitor/Log.h"

#include "line/Io.h"

#include <unistd.h>

namespace qz::monitor {

void Say(const std::string& text)
{
    const std::string said = "qz7731r-monitor: " + text + "\n";
    line::WriteAll(STDERR_FILENO, std::span(said.data(), said.size()));  // nowhere to tell a failure
}

}  // namespace qz::monitor
