// The settings file under crashes and damage: a saving program killed at
// random moments never leaves comm.set empty or torn, and a start-up with a
// damaged comm.set always brings the window up and never changes the file.
#include "tests/reliability/Reliability.h"
#include "serial/SettingsFile.h"
#include "window/Texts.h"
#include "tests/support/ChildProcess.h"
#include "line/UniqueFd.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qz;
using qz::test::ChildProcess;
using qz::test::WindowHarness;

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Starts commset_saver on the folder and waits for its first save.
std::unique_ptr<ChildProcess> StartSaver(const QString& folder, const std::string& program = QZ_COMMSET_SAVER,
                                         std::optional<unsigned> runAs = std::nullopt)
{
    qz::test::ChildOptions options;
    options.runAs = runAs;
    auto saver = std::make_unique<ChildProcess>(std::vector<std::string>{program, folder.toStdString()}, options);
    const auto saved = [](const std::string& out) { return !out.empty(); };
    if (!saver->Started() || !saver->Read(std::chrono::seconds(10), saved))
        return nullptr;
    saver->CloseOutput();
    return saver;
}

// Starts a saver, kills it (SIGKILL) that long into its saving and reaps it.
::testing::AssertionResult KillDuringSaves(const QString& folder, std::chrono::microseconds after,
                                           const std::string& program = QZ_COMMSET_SAVER,
                                           std::optional<unsigned> runAs = std::nullopt)
{
    const auto saver = StartSaver(folder, program, runAs);
    if (!saver)
        return ::testing::AssertionFailure() << "the saver did not start";
    std::this_thread::sleep_for(after);
    const auto status = saver->Stop(SIGKILL, std::chrono::seconds(10));
    if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL)
        return ::testing::AssertionFailure() << "the saver ended by itself";
    return ::testing::AssertionSuccess();
}

TEST(SettingsCrash, KilledDuringSavesLeavesTheOldOrTheNewLine)
{
    const int kills = 100;  // cheap enough for every pass
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("comm.set");
    const QByteArray lines[] = {"1,9600\r\n", "2,19200\r\n"};
    ASSERT_TRUE(WriteCommSet(dir.path(), 1, 9600));
    std::mt19937 random(7731);
    std::uniform_int_distribution<int> moment(0, 3000);  // microseconds into the saving
    int seen[2] = {0, 0};
    for (int k = 0; k < kills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        ASSERT_TRUE(KillDuringSaves(dir.path(), std::chrono::microseconds(moment(random))));
        const QByteArray now = ReadAll(path);
        ASSERT_TRUE(now == lines[0] || now == lines[1]) << "comm.set holds \"" << now.toStdString() << '"';
        ++seen[now == lines[1]];
    }
    // What a killed save leaves behind is its unfinished new file, never comm.set.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    std::printf("%d kills during saves: comm.set old or new every time (%d/%d), %lld stray temp files\n",
                kills, seen[0], seen[1], static_cast<long long>(left.size() - 1));
    EXPECT_GT(seen[0] + seen[1], 0);
}

// ------------------------------------------- saved by an ordinary user

constexpr unsigned kNobody = 65534;

int Chmod(const QString& path, mode_t mode) { return ::chmod(QFile::encodeName(path).constData(), mode); }
int Chown(const QString& path, unsigned owner) { return ::chown(QFile::encodeName(path).constData(), owner, owner); }

// A folder of /tmp that every user may enter: the build folder, and the
// temporary folder that TMPDIR names, may sit under one only root may enter.
struct OpenFolder {
    QTemporaryDir dir{QStringLiteral("/tmp/qz-saver-XXXXXX")};
    bool Ready() { return dir.isValid() && Chmod(dir.path(), 0755) == 0; }
};

// The saver copied where uid 65534 may run it.
std::string StagedSaver(OpenFolder& stage)
{
    const QString copy = QDir(stage.dir.path()).filePath(QStringLiteral("commset_saver"));
    if (!QFile::copy(QStringLiteral(QZ_COMMSET_SAVER), copy) || Chmod(copy, 0755) != 0)
        return {};
    return copy.toStdString();
}

// Where an ordinary user's save goes: in place (a folder they may not
// write, a comm.set that they may) or by rename (their folder, their file).
struct NobodyCase {
    const char* name;
    unsigned folderOwner;
    mode_t folderMode;
    unsigned fileOwner;
    mode_t fileMode;
    bool inPlace;
};

const NobodyCase kNobodyCases[] = {
    {"InPlace", 0, 0755, 0, 0666, true},
    {"InPlaceFileOfRootInOpenFolder", 0, 0777, 0, 0666, true},
    {"ByRename", kNobody, 0755, kNobody, 0640, false},
};

class SavedByNobody : public ::testing::TestWithParam<NobodyCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to set up the files of other accounts";
        ASSERT_TRUE(stage_.Ready());
        ASSERT_TRUE(data_.Ready());
        program_ = StagedSaver(stage_);
        ASSERT_FALSE(program_.empty());
        folder_ = QDir(data_.dir.path()).filePath(QStringLiteral("copy"));
        path_ = QDir(folder_).filePath(QStringLiteral("comm.set"));
        const NobodyCase& c = GetParam();
        ASSERT_TRUE(QDir().mkdir(folder_));
        {
            QFile file(path_);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Longer than either line: a save must cut it.
            ASSERT_GT(file.write("16,4800\r\nan earlier, longer content\r\n"), 0);
        }
        ASSERT_EQ(Chown(path_, c.fileOwner), 0);
        ASSERT_EQ(Chmod(path_, c.fileMode), 0);
        ASSERT_EQ(Chown(folder_, c.folderOwner), 0);
        ASSERT_EQ(Chmod(folder_, c.folderMode), 0);
        inode_ = Stat().st_ino;
        // Held open, the first file's inode cannot be freed and handed to a
        // later file of a save by rename, which would look like one in place.
        first_ = line::UniqueFd(::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(first_);
    }

    struct stat Stat() const
    {
        struct stat st {};
        ::stat(QFile::encodeName(path_).constData(), &st);
        return st;
    }

    // The file is the one it was (in place) or not, with its owner and mode.
    void ExpectOwnerAndModeKept() const
    {
        const struct stat now = Stat();
        EXPECT_EQ(now.st_ino == inode_, GetParam().inPlace);
        EXPECT_EQ(now.st_uid, GetParam().fileOwner);
        EXPECT_EQ(now.st_gid, GetParam().fileOwner);
        EXPECT_EQ(now.st_mode & 07777, GetParam().fileMode);
    }

    OpenFolder stage_, data_;
    std::string program_;
    QString folder_, path_;
    ino_t inode_ = 0;
    line::UniqueFd first_;
};

const QByteArray kSaverLines[] = {"1,9600\r\n", "2,19200\r\n"};

TEST_P(SavedByNobody, KilledDuringSavesLeavesTheOldOrTheNewLine)
{
    const int kills = 100;
    std::mt19937 random(7731);
    std::uniform_int_distribution<int> moment(0, 3000);  // microseconds into the saving
    int seen[2] = {0, 0};
    for (int k = 0; k < kills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        ASSERT_TRUE(KillDuringSaves(folder_, std::chrono::microseconds(moment(random)), program_, kNobody));
        // In place, a kill between the write and the cut leaves the tail of
        // the longer line after the new one, which is not read.
        const QByteArray now = ReadAll(path_);
        const auto setting = ReadCommSet(folder_);
        ASSERT_TRUE(setting == CommSet(1, 9600) || setting == CommSet(2, 19200))
            << "comm.set holds \"" << now.toStdString() << '"';
        const QByteArray& line = kSaverLines[*setting == CommSet(2, 19200)];
        if (GetParam().inPlace)
            ASSERT_TRUE(now.startsWith(line)) << "comm.set holds \"" << now.toStdString() << '"';
        else
            ASSERT_EQ(now, line);
        ++seen[*setting == CommSet(2, 19200)];
    }
    std::printf("%s: %d kills during saves as uid %u: old or new line every time (%d/%d)\n", GetParam().name, kills,
                kNobody, seen[0], seen[1]);
    ExpectOwnerAndModeKept();
}

// Another program reading comm.set while it is saved again and again (the
// command-line tool starting beside the window) finds one of the two lines.
TEST_P(SavedByNobody, AReaderBesideTheSaverFindsTheOldOrTheNewLine)
{
    const auto saver = StartSaver(folder_, program_, kNobody);
    ASSERT_TRUE(saver) << "the saver did not start";
    const int reads = 20000;
    int seen[2] = {0, 0};
    for (int r = 0; r < reads; ++r) {
        const auto setting = ReadCommSet(folder_);
        ASSERT_TRUE(setting == CommSet(1, 9600) || setting == CommSet(2, 19200))
            << "read " << r << ": \"" << ReadAll(path_).toStdString() << '"';
        ++seen[*setting == CommSet(2, 19200)];
    }
    const auto status = saver->Stop(SIGKILL, std::chrono::seconds(10));
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << "the saver ended by itself";
    std::printf("%s: %d reads beside the saver: old or new line every time (%d/%d)\n", GetParam().name, reads,
                seen[0], seen[1]);
    // Both lines came by: the reads did overlap the saves.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    ExpectOwnerAndModeKept();
}

INSTANTIATE_TEST_SUITE_P(Table, SavedByNobody, ::testing::ValuesIn(kNobodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamagedFile {
    const char* name;
    std::function<void(const QString& path)> make;
};

void Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

std::vector<DamagedFile> DamagedFiles()
{
    auto bytes = [](QByteArray content) { return [content](const QString& path) { Write(path, content); }; };
    return {
        {"Empty", bytes("")},
        {"Binary", [](const QString& path) {
             std::mt19937 random(7731);
             QByteArray noise(4096, '\0');
             for (char& b : noise)
                 b = static_cast<char>(random());
             Write(path, noise);
         }},
        {"HundredMegabytes", [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             const QByteArray chunk(1 << 20, '1');
             for (int i = 0; i < 100; ++i)
                 ASSERT_EQ(file.write(chunk), chunk.size());
         }},
        {"OutOfRange", bytes("99999,99999")},
        {"Negative", bytes("-1,-1")},
        {"OneNumber", bytes("5")},
        {"LoneComma", bytes(",")},
        {"MissingRate", bytes("5,\r\n")},
        {"Directory", [](const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); }},
        {"Fifo", [](const QString& path) { ASSERT_EQ(mkfifo(path.toLocal8Bit().constData(), 0600), 0); }},
        {"DanglingLink", [](const QString& path) { ASSERT_TRUE(QFile::link(path + ".gone", path)); }},
    };
}

// What a file system entry is and holds, to show that nothing touched it.
QByteArray Fingerprint(const QString& path)
{
    struct stat st {};
    if (lstat(path.toLocal8Bit().constData(), &st) != 0)
        return "absent";
    QByteArray print = QByteArray::number(st.st_mode) + ' ' + QByteArray::number(qint64(st.st_size)) + ' '
        + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec));
    if (S_ISREG(st.st_mode)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(&file);
            print += ' ' + hash.result().toHex();
        }
    }
    return print;
}

class StartUpWith : public ::testing::TestWithParam<DamagedFile> {};

TEST_P(StartUpWith, WindowComesUpAndTheFileStaysAsItWas)
{
    WindowHarness h;
    GetParam().make(h.CommSetPath());
    if (HasFatalFailure())
        return;
    const QByteArray before = Fingerprint(h.CommSetPath());
    frmMain& w = h.Open();
    w.show();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(h.c().txtStationID->text(), "1");
    EXPECT_FALSE(h.comm->PortOpen());
    EXPECT_FALSE(w.CommReady());
    EXPECT_EQ(w.CommRate(), 9600);
    EXPECT_EQ(h.c().Combo1->currentText(), "COM4");
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.boxes.shown.empty()) << h.boxes.Texts().join(" | ").toStdString();
    w.close();
    h.window.reset();
    EXPECT_EQ(Fingerprint(h.CommSetPath()), before);
}

INSTANTIATE_TEST_SUITE_P(DamagedCommSet, StartUpWith, ::testing::ValuesIn(DamagedFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder named comm.set cannot be replaced: the save fails in silence
// (no success message) and leaves it, and the port is still opened.
TEST(SettingsCrash, SaveOverADirectoryFailsQuietly)
{
    WindowHarness h;
    ASSERT_TRUE(h.StartSim(1).Running());
    ASSERT_TRUE(QDir().mkpath(h.CommSetPath()));
    frmMain& w = h.Open();
    WindowHarness::Choose(h.c().Combo1, 0);
    h.c().cmdCom->click();
    EXPECT_TRUE(h.boxes.shown.empty()) << h.boxes.Texts().join(" | ").toStdString();
    EXPECT_TRUE(QFileInfo(h.CommSetPath()).isDir());
    EXPECT_TRUE(h.comm->PortOpen());
    EXPECT_TRUE(w.CommReady());
    const QStringList left = QDir(h.Folder()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();
}

}  // namespace
