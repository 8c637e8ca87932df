#include "tools/monitor/Log.h"

#include <cerrno>

#include <unistd.h>

namespace qz::monitor {

void Say(const std::string& text)
{
    const std::string line = "qz7731r-monitor: " + text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace qz::monitor
