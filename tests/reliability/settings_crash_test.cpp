// The settings file under crashes and damage: a saving program killed at
// random moments never leaves comm.set empty or torn, and a start-up with a
// damaged comm.set always brings the window up and never changes the file.
#include "tests/reliability/Reliability.h"
#include "serial/SettingsFile.h"
#include "window/Texts.h"
#include "tests/support/ChildProcess.h"

#include <QCryptographicHash>
#include <QDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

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
std::unique_ptr<ChildProcess> StartSaver(const QString& folder)
{
    auto saver = std::make_unique<ChildProcess>(std::vector<std::string>{QZ_COMMSET_SAVER, folder.toStdString()});
    const auto saved = [](const std::string& out) { return !out.empty(); };
    if (!saver->Started() || !saver->Read(std::chrono::seconds(10), saved))
        return nullptr;
    saver->CloseOutput();
    return saver;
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
        const auto saver = StartSaver(dir.path());
        ASSERT_TRUE(saver) << "the saver did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        const auto status = saver->Stop(SIGKILL, std::chrono::seconds(10));
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "the saver ended by itself";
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
