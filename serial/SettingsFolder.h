// Where comm.set and ports/ live: beside a copy of the program in a folder of
// its own, in the user's configuration folder for an installed program.
#pragma once

#include <QString>

namespace qz {

// The folder's name under $XDG_CONFIG_HOME, and the installed data folder's.
inline constexpr char kSettingsFolderName[] = "qz7731r-tool";

// An installation leaves a note in its data folder (share/qz7731r-tool/
// installed, found from the program's folder); a copy of the program
// elsewhere has none. The note, not whether a folder can be written, tells
// the two apart: root can write anywhere.
bool IsInstalledProgram(const QString& programDir);

// The settings folder. A copy in a folder of its own keeps its settings
// there. An installed program keeps them in xdgConfigHome/qz7731r-tool,
// unless a comm.set lies beside it; xdgConfigHome counts only when it is an
// absolute path, else home/.config stands for it. Nothing is created here:
// the folder is made by the first save.
QString SettingsFolder(const QString& programDir, bool installed,
                       const QString& xdgConfigHome, const QString& home);

// The settings folder of this process: its installation and environment.
QString SettingsFolderOfProgram(const QString& programDir);

}  // namespace qz
