// Messages for people, one line each on stderr (the journal under systemd),
// written whole even when several threads speak at once.
#pragma once

#include <string>

namespace qz::monitor {

void Say(const std::string& text);

}  // namespace qz::monitor
