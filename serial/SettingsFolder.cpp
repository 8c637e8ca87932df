/*
 * Decides which folder holds the settings, from the program's folder, the installation's note and
 * the environment. SettingsFolderOfProgram gathers these and passes them to SettingsFolder, which
 * reads nothing from the environment itself and asks the disk only about a comm.set beside the
 * program. Given the same arguments and the same comm.set, it therefore gives the same folder.
 */
#include "serial/SettingsFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#ifndef QZ_INSTALLED_NOTE
#error "QZ_INSTALLED_NOTE: the installation's note, relative to the program's folder"
#endif

namespace qz {

bool IsInstalledProgram(const QString& programDir)
{
    return QFileInfo(QDir(programDir).filePath(QStringLiteral(QZ_INSTALLED_NOTE))).isFile();
}

QString SettingsFolder(const QString& programDir, bool installed,
                       const QString& xdgConfigHome, const QString& home)
{
    const QFileInfo besideProgram(QDir(programDir).filePath(QStringLiteral("comm.set")));
    // exists() follows a link and is false when its target is missing, so isSymLink() is asked
    // too: a dangling comm.set link still keeps the settings here.
    if (!installed || besideProgram.exists() || besideProgram.isSymLink())
        return programDir;
    // A relative $XDG_CONFIG_HOME is invalid and is to be ignored.
    const QString configHome = !xdgConfigHome.isEmpty() && QDir::isAbsolutePath(xdgConfigHome)
                                   ? xdgConfigHome
                                   : QDir(home).filePath(QStringLiteral(".config"));
    // With home /home/u and no usable XDG value this gives /home/u/.config/qz7731r-tool.
    return QDir::cleanPath(QDir(configHome).filePath(QLatin1String(kSettingsFolderName)));
}

QString SettingsFolderOfProgram(const QString& programDir)
{
    return SettingsFolder(programDir, IsInstalledProgram(programDir),
                          qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

}  // namespace qz
