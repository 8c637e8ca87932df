// comm.set in the settings folder: one line "port,rate" and CR LF.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qz {

using CommSet = std::pair<std::int16_t, std::int16_t>;  // port number, baud rate

// Two decimal numbers, each a 16-bit signed integer, separated by a comma or
// a line end, with spaces around a number skipped; what follows the second
// is ignored. Anything else (a field missing, empty, not a number, or out of
// range) gives nullopt.
std::optional<CommSet> ParseCommSet(std::string_view text);

// Reads folder/comm.set; nullopt when it is missing, not a regular file, or
// does not parse. Only the head of the file is read, whatever its size.
std::optional<CommSet> ReadCommSet(const QString& folder);

// Saves "port,rate\r\n" as folder/comm.set; true once it is on the disk.
// Normally by replacing the file in one step: a new file, synced, with the
// old one's owner, group and mode, renamed over it; on failure, or a crash at
// any moment, the old file stays as it was. Where that cannot be done (a
// folder this user may not write, a file of another account), in place: the
// line written over the old one at its start in one write, the file cut to
// it, synced; a reader or a crash meanwhile finds the old line or the new
// one (what follows the rate is not read), never an empty file.
bool WriteCommSet(const QString& folder, std::int16_t port, std::int16_t rate);

// The settings save: makes the folder first where it is missing (it and any
// missing parent only for this user, 0700), then WriteCommSet.
bool SaveCommSet(const QString& folder, std::int16_t port, std::int16_t rate);

}  // namespace qz
