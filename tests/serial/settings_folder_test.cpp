/*
 * Checks which folder the serial settings live in, how an installation is recognised, and what the
 * first save creates on disk. The table test builds a program folder inside a temporary directory,
 * puts a file, a dangling link or nothing beside the program, and compares the chosen folder with
 * the expected one. The other two tests create the installed note and the settings folder
 * themselves and look at the resulting files and permissions. Each test works in its own
 * QTemporaryDir, which is removed when the test ends.
 */
#include "serial/SettingsFile.h"
#include "serial/SettingsFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A program's folder, and what lies beside it.
struct FolderCase {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores but
    // no spaces or dashes.
    const char* name;
    bool installed;
    const char* besideProgram;  // "file", "link" (dangling), or nothing
    const char* xdgConfigHome;  // "@" stands for the test's absolute folder
    const char* expected;       // "program", or a path below the test's folder
};

class SettingsFolderChoice : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SettingsFolderChoice, BesideACopyInTheUsersConfigurationWhenInstalled)
{
    const FolderCase& c = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString programDir = root.filePath("usr/bin");
    ASSERT_TRUE(QDir().mkpath(programDir));
    const QString beside = QDir(programDir).filePath("comm.set");
    if (QString(c.besideProgram) == "file") {
        QFile file(beside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    } else if (QString(c.besideProgram) == "link") {
        // The target "gone" is not created, so the link dangles. QFileInfo::exists() reports false
        // for such a link, yet the table expects it to count as settings beside the program.
        ASSERT_TRUE(QFile::link(root.filePath("gone"), beside));
    }
    const QString home = root.filePath("home");
    // "@/xdg" turns into an absolute path below root, while "" and the relative "xdg" contain no
    // "@" and pass through unchanged.
    const QString xdg = QString(c.xdgConfigHome).replace("@", root.path());

    const QString expected = QString(c.expected) == "program" ? programDir
                                                              : root.filePath(c.expected);
    EXPECT_EQ(qz::SettingsFolder(programDir, c.installed, xdg, home), expected);
    // Choosing makes nothing: the folder appears with the first save.
    EXPECT_FALSE(QFileInfo::exists(root.filePath("xdg")));
    // The test does not create home either, so its presence here could come only from the choice
    // itself.
    EXPECT_FALSE(QFileInfo::exists(home));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFolderChoice,
    ::testing::Values(
        FolderCase{"CopyKeepsItsOwnFolder", false, "", "@/xdg", "program"},
        FolderCase{"CopyWithSettingsBeside", false, "file", "@/xdg", "program"},
        FolderCase{"InstalledUsesXdgConfigHome", true, "", "@/xdg", "xdg/qz7731r-tool"},
        FolderCase{"InstalledTrailingSlash", true, "", "@/xdg/", "xdg/qz7731r-tool"},
        FolderCase{"InstalledXdgUnset", true, "", "", "home/.config/qz7731r-tool"},
        FolderCase{"InstalledXdgRelativeIsIgnored", true, "", "xdg", "home/.config/qz7731r-tool"},
        FolderCase{"InstalledWithSettingsBeside", true, "file", "@/xdg", "program"},
        FolderCase{"InstalledWithALinkBeside", true, "link", "@/xdg", "program"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFolderTest, AnInstallationIsKnownByItsNote)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString programDir = root.filePath("usr/bin");
    ASSERT_TRUE(QDir().mkpath(programDir));
    const QString note = QDir::cleanPath(QDir(programDir).filePath(QZ_INSTALLED_NOTE));
    // The note's path is relative to the program folder and may climb out of it; cleanPath
    // resolves that. Stopping here keeps the steps below from creating or removing anything
    // outside the temporary usr folder.
    ASSERT_TRUE(note.startsWith(root.path() + "/usr/")) << note.toStdString();

    EXPECT_FALSE(qz::IsInstalledProgram(programDir)) << "a copy alone";
    ASSERT_TRUE(QDir().mkpath(note));
    EXPECT_FALSE(qz::IsInstalledProgram(programDir)) << "a folder in the note's place";
    // rmdir takes away just the last folder. The parents that mkpath made stay, and opening the
    // file needs them.
    ASSERT_TRUE(QDir().rmdir(note));
    QFile file(note);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(qz::IsInstalledProgram(programDir));
}

TEST(SettingsFolderTest, TheFirstSaveMakesTheFolderForThisUserOnly)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("config/qz7731r-tool");

    ASSERT_TRUE(qz::SaveCommSet(folder, 3, 19200));
    QFile saved(QDir(folder).filePath("comm.set"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "3,19200\r\n");
    const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const QString& made : {folder, root.filePath("config")}) {
        // Qt reports the current user's rights in the User bits as well as the owner's. With those
        // masked out, equality with ownerOnly means that group and others have no rights at all.
        const auto permissions = QFileInfo(made).permissions() &
                                 ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        EXPECT_EQ(permissions, ownerOnly) << made.toStdString();
    }

    // A folder that is there keeps its permissions; a file in the folder's
    // place is not replaced.
    ASSERT_TRUE(QFile::setPermissions(folder, ownerOnly | QFile::ReadGroup | QFile::ExeGroup));
    ASSERT_TRUE(qz::SaveCommSet(folder, 4, 9600));
    EXPECT_TRUE(QFileInfo(folder).permissions() & QFile::ReadGroup);

    const QString blocked = root.filePath("file");
    QFile blocker(blocked);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A folder cannot be made below a regular file, so the save has to report failure.
    EXPECT_FALSE(qz::SaveCommSet(QDir(blocked).filePath("qz7731r-tool"), 1, 9600));
    EXPECT_TRUE(QFileInfo(blocked).isFile());
}

}  // namespace
