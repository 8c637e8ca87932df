// Recording to files as it happens, and the trend's memory that stays flat:
// the recording on its own, through both windows while the real window
// polls the simulator, killed mid-run, and the trend's export after many
// points against what the module was made to send.
#include "extras/CsvRecording.h"
#include "extras/Extras.h"
#include "protocol/frames.h"
#include "tests/support/ChildProcess.h"
#include "tests/window/WindowHarness.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qz::CsvRecording;
using qz::test::Settle;
using qz::test::WaitFor;
using qz::test::WindowHarness;

const QString kTrendHeader = QString::fromUtf8(qz::TrendRecorder::kCsvHeader);
const QString kLogHeader = QString::fromUtf8(qz::TrafficRecorder::kCsvHeader);

// A file that can't be opened reads as empty, the same as one that is there with nothing in it.
// Tests that must tell the two apart ask QFile::exists as well.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE needs a function returning void, and a failure here leaves just this helper: the
// calling test goes on, marked as failed.
void WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The lines of a file whose every line ends in CR LF; a last line without
// one is reported as "<torn>".
QStringList Lines(const QString& path)
{
    const QByteArray bytes = ReadAll(path);
    if (bytes.isEmpty())
        return {};
    // "a,b\r\n1,2\r\n" splits into "a,b", "1,2" and an empty piece, which is taken off. With
    // "a,b\r\n1," the piece taken off is "1,", and "<torn>" goes in its place, so a half line
    // still counts as one line but can't pass for a whole one.
    QStringList lines = QString::fromUtf8(bytes).split("\r\n");
    if (lines.takeLast() != "")
        lines.append("<torn>");
    return lines;
}

// Gives -1 for text that is not an ISO time, so a caller's check for a value above 0 catches a
// damaged or missing time field.
qint64 EpochMsOf(const QString& isoTime)
{
    const QDateTime time = QDateTime::fromString(isoTime, Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

// ------------------------------------------------------ the recording alone

class Recording : public ::testing::Test {
protected:
    QString PathOf(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(Recording, BuffersLinesAndWritesThemWithinASecond)
{
    const QString path = PathOf("new.csv");
    CsvRecording recording("a,b");
    ASSERT_TRUE(recording.Start(path));
    recording.Append("1,2");
    recording.Append("3,4");
    // Not a write per line: nothing is there yet.
    EXPECT_EQ(ReadAll(path), "");
    // LinesWritten counts appended lines without the header: 2 here, while the file holds three
    // lines.
    ASSERT_TRUE(WaitFor([&] { return recording.LinesWritten() == 2; }, 3000));
    EXPECT_EQ(ReadAll(path), "a,b\r\n1,2\r\n3,4\r\n");
    EXPECT_EQ(recording.Status(), "正在记录到 " + path + "：已写入 2 行");
    // Stop must keep the count and the path, as the status after it still names both.
    recording.Stop();
    EXPECT_FALSE(recording.Active());
    EXPECT_EQ(recording.Status(), "已停止记录：" + path + "，共写入 2 行");
}

struct ExistingFileCase {
    const char* name;
    QByteArray before;
    // What Start must return; false also means the file has to stay byte for byte as it was.
    bool starts;
    QByteArray after;  // after appending "5,6" and stopping
};

class ExistingFile : public Recording, public ::testing::WithParamInterface<ExistingFileCase> {};

TEST_P(ExistingFile, IsContinuedUnderItsOwnHeaderOrLeftAlone)
{
    const ExistingFileCase& e = GetParam();
    const QString path = PathOf("existing.csv");
    WriteAll(path, e.before);
    CsvRecording recording("a,b");
    EXPECT_EQ(recording.Start(path), e.starts);
    // Appended even when Start has refused the file. For those cases the expected content equals
    // the content before, so an Append or a Stop without a running recording must not touch it.
    recording.Append("5,6");
    recording.Stop();
    EXPECT_EQ(ReadAll(path), e.after);
    if (!e.starts) {
        // Read after Stop: stopping a recording that did not start must leave the reason for the
        // refusal in place.
        EXPECT_EQ(recording.Status(), "未开始记录：" + path + " 的第一行不是“a,b”，请换一个文件");
    }
}

// The table fixes how an old file is taken up. Line ends already there stay, even LF alone, and
// new lines get CR LF. A header without a line end gets one first. An unfinished last line is cut:
// "3," goes before "5,6" is written. "a,b,c" begins with "a,b" yet is refused, so the whole first
// line has to match and not just its start.
INSTANTIATE_TEST_SUITE_P(
    Table, ExistingFile,
    ::testing::Values(
        ExistingFileCase{"Empty", "", true, "a,b\r\n5,6\r\n"},
        ExistingFileCase{"SameColumns", "a,b\r\n1,2\r\n", true, "a,b\r\n1,2\r\n5,6\r\n"},
        ExistingFileCase{"SameColumnsLfOnly", "a,b\n1,2\n", true, "a,b\n1,2\n5,6\r\n"},
        ExistingFileCase{"HeaderAlone", "a,b\r\n", true, "a,b\r\n5,6\r\n"},
        ExistingFileCase{"HeaderWithoutLineEnd", "a,b", true, "a,b\r\n5,6\r\n"},
        ExistingFileCase{"LastLineNeverEnded", "a,b\r\n1,2\r\n3,", true, "a,b\r\n1,2\r\n5,6\r\n"},
        ExistingFileCase{"OtherColumns", "x,y\r\n1,2\r\n", false, "x,y\r\n1,2\r\n"},
        ExistingFileCase{"LongerHeader", "a,b,c\r\n", false, "a,b,c\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recording, AFileThatGoesStopsIt)
{
    const QString path = PathOf("gone.csv");
    CsvRecording recording("a,b");
    ASSERT_TRUE(recording.Start(path));
    recording.Append("1,2");
    // Puts the first line into the file now, without waiting for the timed write, so that one line
    // is counted before the file goes.
    recording.Flush();
    ASSERT_TRUE(QFile::remove(path));
    recording.Append("3,4");
    // The removal is noticed at this write. The line waiting is not counted, so the status stays
    // at 1, and the file must not be made anew under its old name.
    recording.Flush();
    EXPECT_FALSE(recording.Active());
    EXPECT_EQ(recording.Status(), "记录已停止：文件已被删除（" + path + "，已写入 1 行）");
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(Recording, AFolderThatIsNotThereIsSaidAtOnce)
{
    const QString path = PathOf("no-such-folder/x.csv");
    CsvRecording recording("a,b");
    EXPECT_FALSE(recording.Start(path));
    EXPECT_EQ(recording.Status(), "未能开始记录：文件夹不存在（" + path + "）");
}

// The inner block destroys the recording with a line still waiting and without a Stop, so the
// destructor has to write it. The file is read after the block for that reason.
TEST_F(Recording, TheEndFlushesWhatWaits)
{
    const QString path = PathOf("end.csv");
    {
        CsvRecording recording("a,b");
        ASSERT_TRUE(recording.Start(path));
        recording.Append("1,2");
    }
    EXPECT_EQ(ReadAll(path), "a,b\r\n1,2\r\n");
}

// ------------------------------------------- through the windows, polling

class RecordingWhilePolling : public ::testing::Test {
protected:
    // Holds an ASSERT, which leaves just this function; the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that they don't go on with extras still null.
    void Start()
    {
        ASSERT_TRUE(h.OpenOnModule()) << h.Error();
        // Takes the place of the file dialogs for exports and recordings alike. It notes the name
        // offered and reads chosenPath at the moment of the call, so a test sets chosenPath before
        // a click and can change it for the next one.
        const auto choose = [this](QWidget*, const QString& name) {
            suggested = name;
            return chosenPath;
        };
        extras = std::make_unique<qz::Extras>(*h.window, choose, choose);
    }
    void Poll()
    {
        h.c().txtTimerSet->setText("50");
        h.Click(h.c().cmdOneM);
    }

    WindowHarness h;
    // Declared after the harness and so destroyed before it: it is attached to the harness's
    // window and must not outlive it.
    std::unique_ptr<qz::Extras> extras;
    QString chosenPath;
    QString suggested;
};

TEST_F(RecordingWhilePolling, DevFullStopsTheRecordingWithItsMessageAndNoBox)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    Poll();
    qz::TrendWindow* trend = extras->OpenTrend();
    qz::TrafficLogWindow* log = extras->OpenTrafficLog();
    // On Linux this device opens like a file, but a write to it fails with "no space left". The
    // recording therefore starts, the button changes, and the failure comes with the first write,
    // at 0 lines.
    chosenPath = "/dev/full";
    for (QPushButton* button : {trend->recordButton(), log->recordButton()}) {
        EXPECT_EQ(button->text(), "记录到文件…");
        h.Click(button);
        EXPECT_EQ(button->text(), "停止记录");
    }
    ASSERT_TRUE(WaitFor([&] {
        return !extras->trend().recording().Active() && !extras->traffic().recording().Active();
    }));
    for (qz::LiveText* note : {trend->recordNote(), log->recordNote()})
        EXPECT_EQ(note->text(), "记录已停止：磁盘已满（/dev/full，已写入 0 行）");
    EXPECT_EQ(trend->recordButton()->text(), "记录到文件…");
    EXPECT_EQ(log->recordButton()->text(), "记录到文件…");
    EXPECT_TRUE(h.boxes.shown.empty());
    // Polling and the windows go on.
    const qint64 points = extras->trend().Taken();
    ASSERT_TRUE(WaitFor([&] { return extras->trend().Taken() >= points + 5; }));
    h.Click(h.c().cmdStopOnce);
}

TEST_F(RecordingWhilePolling, GoesOnWithItsWindowClosedInTheFormsOfTheExport)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    qz::TrendWindow* trend = extras->OpenTrend();
    qz::TrafficLogWindow* log = extras->OpenTrafficLog();
    const QString trendPath = h.dir.filePath("trend-rec.csv");
    const QString logPath = h.dir.filePath("log-rec.csv");
    chosenPath = trendPath;
    h.Click(trend->recordButton());
    EXPECT_EQ(suggested, "趋势记录.csv");
    chosenPath = logPath;
    h.Click(log->recordButton());
    EXPECT_EQ(suggested, "通讯记录.csv");
    // Closed before polling starts, so the lines recorded from here on come in with no window
    // open. The pointers are used again further down, so closing must hide the windows and not
    // delete them.
    trend->close();
    log->close();
    Poll();
    ASSERT_TRUE(WaitFor([&] { return extras->trend().recording().LinesWritten() >= 20; }));
    h.Click(h.c().cmdStopOnce);
    // Waits until the queries sent are settled, by a reply or by its absence. A row arriving later
    // would be in the export and not in the recording, or the other way round.
    ASSERT_TRUE(WaitFor([&] {
        const qz::TrafficCounters n = extras->traffic().Counters();
        return n.replies + n.noReplies == n.sent;
    }));
    // Brings rows still on their way into the model, as the export is compared line by line with
    // the recording.
    extras->traffic().model().Flush();
    EXPECT_TRUE(extras->trend().recording().Active());
    EXPECT_TRUE(extras->traffic().recording().Active());

    // Stopping writes the rest; the files hold what the exports write.
    extras->OpenTrend();
    extras->OpenTrafficLog();
    h.Click(trend->recordButton());
    h.Click(log->recordButton());
    EXPECT_EQ(trend->recordButton()->text(), "记录到文件…");
    EXPECT_EQ(trend->recordNote()->text().left(5), "已停止记录");
    // The casts to QWidget* give both tuples the same type, which a braced list in a range-for
    // needs; the comparison with trend in the loop then tells the windows apart.
    for (auto [window, recorded, exported] :
         {std::tuple{static_cast<QWidget*>(trend), trendPath, h.dir.filePath("trend.csv")},
          std::tuple{static_cast<QWidget*>(log), logPath, h.dir.filePath("log.csv")}}) {
        chosenPath = exported;
        h.Click(window == trend ? trend->exportButton() : log->exportButton());
        const QStringList lines = Lines(recorded);
        // The header and at least 20 lines, as waited for above, make 21.
        ASSERT_GT(lines.size(), 20);
        EXPECT_EQ(lines, Lines(exported)) << recorded.toStdString();
    }
    EXPECT_EQ(Lines(trendPath).first(), kTrendHeader);
    EXPECT_EQ(Lines(logPath).first(), kLogHeader);
}

TEST_F(RecordingWhilePolling, EndingTheProgramFlushesWhatWaits)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const QString path = h.dir.filePath("end.csv");
    ASSERT_TRUE(extras->trend().recording().Start(path));
    h.Click(h.c().comDoOnce);
    ASSERT_TRUE(WaitFor([&] { return extras->trend().Taken() == 1; }));
    // Stands for the program's end: the recorder is destroyed with its one line perhaps still
    // waiting.
    extras.reset();
    const QStringList lines = Lines(path);
    ASSERT_EQ(lines.size(), 2);
    // Leaves out the time, which differs from run to run: "TIME,25.00,60.00" becomes
    // "25.00,60.00".
    EXPECT_EQ(lines[1].section(',', 1), "25.00,60.00");
}

// ------------------------------------------- the program killed or ended

// The names of the files in folder, the port's lock file aside (QSerialPort
// may keep it in the temporary folder; Qt makes folders there too).
std::string FilesIn(const QString& folder)
{
    // Hidden and System make the list take in dot files and special files too, so a leftover of
    // such a kind can't be missed. Folders are not listed.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.removeIf([](const QString& name) { return name.startsWith("LCK.."); });
    return names.join(", ").toStdString();
}

// The files a process holds open in folder (a file without a name there
// shows as "folder/#inode (deleted)").
QStringList OpenIn(const QString& process, const QString& folder)
{
    // Works from /proc, where a process's open files appear as links named by their descriptor
    // numbers, so it needs Linux and the right to look into that process.
    QStringList open;
    const QString fds = "/proc/" + process + "/fd";
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds + "/" + fd);
        // The added slash keeps out a neighbour whose name merely begins the same: with folder
        // "/x/tmp", "/x/tmp2/f" does not count.
        if (target.startsWith(folder + "/"))
            open << target;
    }
    return open;
}

// recording_child on the harness's program folder, its temporary folder
// given; its first line read.
class Child {
public:
    Child(const WindowHarness& h, const QString& tmpDir, const QStringList& args)
        : process_(Command(h, args), {.out = Stream::Capture,
                                      .err = Stream::Inherit,
                                      .env = {"TMPDIR=" + QFile::encodeName(tmpDir).toStdString()}})
    {
        // Blocks until the child has printed a line, or for 30 seconds at most. A test that finds
        // "recording" here knows that both files are started and polling is on.
        firstLine_ = NextLine();
    }

    pid_t Pid() const { return process_.Pid(); }
    const QString& FirstLine() const { return firstLine_; }
    QString NextLine()
    {
        // Looks from taken_ on, since Out holds everything printed so far; a newline from an
        // earlier line must not end the wait.
        const auto complete = [this](const std::string& out) { return out.find('\n', taken_) != std::string::npos; };
        process_.Read(std::chrono::seconds(30), complete);
        const std::string& out = process_.Out();
        // Without a newline in time, find gives npos and min turns it into the end of the output,
        // so what is there is returned, perhaps nothing. For "recording\ntaken 30 31\n" the first
        // call ends at 9 and sets taken_ to 10; the second ends at 21 and sets it to 22.
        const auto end = std::min(out.find('\n', taken_), out.size());
        const QString line = QString::fromLocal8Bit(out.substr(taken_, end - taken_)).trimmed();
        taken_ = std::min(end + 1, out.size());
        return line;
    }
    // Its end's status, as waitpid gives it.
    int Wait() { return process_.Wait(std::chrono::seconds(30)).value_or(-1); }

private:
    using Stream = qz::test::ChildOptions::Stream;

    static std::vector<std::string> Command(const WindowHarness& h, const QStringList& args)
    {
        std::vector<std::string> command{QZ_RECORDING_CHILD, QFile::encodeName(h.Folder()).toStdString()};
        for (const QString& arg : args)
            command.push_back(QFile::encodeName(arg).toStdString());
        return command;
    }

    qz::test::ChildProcess process_;
    std::size_t taken_ = 0;
    QString firstLine_;
};

// The program's folder with a simulator behind COM1, and a temporary
// folder of its own.
class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.StartSim(1).Running());
        h.WriteCommSet("1,9600\r\n");
        // Has to exist before a child starts, as the child gets it as its TMPDIR.
        ASSERT_TRUE(QDir().mkpath(tmpDir));
    }

    WindowHarness h;
    // Built from h.dir, so h must stay declared before it.
    const QString tmpDir = h.dir.filePath("tmp");
};

using RecordingKilled = ProgramRun;

TEST_F(RecordingKilled, LeavesWholeLinesUpToAboutASecondBeforeTheKill)
{
    // One trend file continued over every run, a fresh log file each time.
    const QString trendPath = h.dir.filePath("trend.csv");
    // A fixed seed: the pauses before the kills form the same sequence in each execution of the
    // test.
    QRandomGenerator random(13);
    // Lines the trend file held after the previous run, its header included. The wait below asks
    // for more than that, and for more than 1 in run 0, where the header alone would otherwise
    // pass for a write.
    qint64 trendLinesBefore = 0;
    qint64 oldestLastLine = 0;
    for (int run = 0; run < 20; ++run) {
        const QString logPath = h.dir.filePath(QString("log-%1.csv").arg(run));
        Child child(h, tmpDir, {trendPath, logPath});
        ASSERT_EQ(child.FirstLine(), "recording") << "run " << run;
        // Somewhere past the first second's write, at no fixed moment; that
        // write is waited for, as a slow machine (an emulator) may be late.
        ASSERT_TRUE(WaitFor([&] { return Lines(trendPath).size() > std::max<qint64>(trendLinesBefore, 1); },
                            30000))
            << "run " << run << ": no write";
        // From 0.2 to just under 2 seconds, so the kills fall at different points between two
        // writes.
        std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(200000, 2000000)));
        // The trend's temporary file is open there and has no name.
        EXPECT_EQ(OpenIn(QString::number(child.Pid()), tmpDir).size(), 1) << "run " << run;
        EXPECT_EQ(FilesIn(tmpDir), "") << "run " << run;
        const qint64 killedAt = QDateTime::currentMSecsSinceEpoch();
        // SIGKILL can't be caught: no destructor or last flush runs, and just what was already
        // written can be found.
        ASSERT_EQ(kill(child.Pid(), SIGKILL), 0);
        // The child must be gone before its files are read, or they could still grow during the
        // checks.
        const int status = child.Wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run;

        for (const auto& [path, header, fields] :
             {std::tuple{trendPath, kTrendHeader, 3}, std::tuple{logPath, kLogHeader, 6}}) {
            const QStringList lines = Lines(path);
            ASSERT_GE(lines.size(), 2) << "run " << run << ": " << path.toStdString();
            // The trend file is continued over the 20 runs, so a header repeated at a new start
            // would show up here.
            EXPECT_EQ(lines.count(header), 1) << path.toStdString();
            EXPECT_EQ(lines.first(), header);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                // A half line arrives here as "<torn>", which splits into one field and so fails
                // the count below.
                const QStringList parts = lines[i].split(',');
                // The bytes column of the log is quoted and holds no comma.
                ASSERT_EQ(parts.size(), fields) << "run " << run << " line " << i << ": "
                                                << lines[i].toStdString();
                ASSERT_GT(EpochMsOf(parts[0]), 0) << lines[i].toStdString();
            }
            const qint64 last = EpochMsOf(lines.last().section(',', 0, 0));
            EXPECT_LE(last, killedAt);
            oldestLastLine = std::max(oldestLastLine, killedAt - last);
            // One second between writes and half a second of leeway for a line to reach the file.
            EXPECT_GE(last, killedAt - 1500) << "run " << run << ": the last line is "
                                             << killedAt - last << " ms older than the kill";
        }
        const qint64 trendLines = Lines(trendPath).size();
        EXPECT_GT(trendLines, trendLinesBefore);
        trendLinesBefore = trendLines;
        // Nothing of the temporary file is left.
        EXPECT_EQ(FilesIn(tmpDir), "") << "run " << run;
    }
    // For information; the limit itself is checked within the loop.
    std::printf("last lines at most %lld ms older than the kill\n",
                static_cast<long long>(oldestLastLine));
}

// How the program is ended: its window closed after a while, or a signal.
struct EndCase {
    const char* name;
    int signal;  // 0: the window closed
};

class RecordingEnded : public ProgramRun, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RecordingEnded, WritesEveryPointAndRow)
{
    const QString trendPath = h.dir.filePath("trend.csv");
    const QString logPath = h.dir.filePath("log.csv");
    // Ended half a second after a write: half a second of lines waits.
    const int endMs = 1500;
    // With 0 the child gets END_MS and closes its own window; otherwise the test waits as long and
    // sends the signal.
    const int signal = GetParam().signal;
    QStringList args{trendPath, logPath};
    if (signal == 0)
        args << QString::number(endMs);
    Child child(h, tmpDir, args);
    ASSERT_EQ(child.FirstLine(), "recording");
    if (signal != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(endMs));
        ASSERT_EQ(kill(child.Pid(), signal), 0);
    }
    const QStringList taken = child.NextLine().split(' ');
    const int status = child.Wait();
    // A signal must lead to a normal end with status 0; a child killed by it would fail WIFEXITED.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Guards the indexing below: a child that printed nothing gives a single empty field.
    ASSERT_EQ(taken.size(), 3);
    ASSERT_EQ(taken[0], "taken");
    // Polling every 50 ms for 1.5 seconds gives about 30 points at best; asking for more than 10
    // leaves room for a slow machine.
    EXPECT_GT(taken[1].toLongLong(), 10);
    // What the program says it took, plus the header, must be in the file, so a lost or doubled
    // line shows.
    EXPECT_EQ(Lines(trendPath).size(), taken[1].toLongLong() + 1);
    EXPECT_EQ(Lines(logPath).size(), taken[2].toLongLong() + 1);
    EXPECT_EQ(FilesIn(tmpDir), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, RecordingEnded,
                         ::testing::Values(EndCase{"WindowClosed", 0}, EndCase{"Sigterm", SIGTERM},
                                           EndCase{"Sighup", SIGHUP}, EndCase{"Sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrendSpillFile, HasNoNameAndGoesWithTheRecorder)
{
    QTemporaryDir tmp;
    const QByteArray tmpBefore = qgetenv("TMPDIR");
    // Set before the recorder is made, so that its temporary file goes into this folder, where
    // nothing else is kept.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const QString self = QString::number(getpid());
    {
        qz::TrendRecorder recorder;
        // Three full chunks and 5 points over, so the last 10 points lie on both sides of a
        // chunk's border: 5 in the third chunk and 5 after it.
        const int count = 3 * int(qz::TrendSpill::kChunkPoints) + 5;
        for (int i = 0; i < count; ++i)
            recorder.Add({1'700'000'000'000 + i * 50, float(i), float(-i)});
        EXPECT_EQ(OpenIn(self, tmp.path()).size(), 1);
        EXPECT_EQ(FilesIn(tmp.path()), "");
        // Asks for 20 where 10 are left: Read must stop at the last point and give back just
        // those.
        const std::vector<qz::TrendPoint> back = recorder.spill().Read(count - 10, 20);
        ASSERT_EQ(back.size(), 10U);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(back[std::size_t(i)].temperature, float(count - 10 + i));
    }
    EXPECT_EQ(OpenIn(self, tmp.path()).join(", ").toStdString(), "");
    // A variable that was not set comes back from qgetenv as a null array. It is unset again
    // rather than left empty, so later tests find the environment as it was.
    if (tmpBefore.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmpBefore);
}

// ------------------------------------------------ the trend's long memory

// The module played by the test: every reply carries new readings.
struct Readings {
    int temperature;  // hundredths of a degree, may be negative
    int humidity;
};

Readings ReadingsOf(int i)
{
    // Runs from -4000 to 3999, that is -40.00 to 39.99 degrees. Number 0 gives -4000 and number 1
    // gives -3963. Number 7027 gives 259999 % 8000 - 4000 = -1, which is sent as -2 instead.
    const int temperature = (i * 37) % 8000 - 4000;
    // FFFF (-0.01) is the one word the window shows as "0".
    return {temperature == -1 ? -2 : temperature, (i * 101) % 10000};
}

QByteArray ReplyWith(Readings r)
{
    // Negative values travel as two's complement in 16 bits: -4000 becomes 65536 - 4000 = 61536,
    // or F060.
    const auto word = static_cast<std::uint16_t>(r.temperature < 0 ? 65536 + r.temperature
                                                                    : r.temperature);
    // A Modbus reply: address, function, count of data bytes, then both words with the high byte
    // first. Readings number 1, -3963 and 101, give 01 03 04 F0 85 00 65, followed by the two
    // check bytes.
    std::uint8_t frame[9] = {0x01, 0x03, 0x04, static_cast<std::uint8_t>(word >> 8),
                             static_cast<std::uint8_t>(word & 0xFF),
                             static_cast<std::uint8_t>(r.humidity >> 8),
                             static_cast<std::uint8_t>(r.humidity & 0xFF), 0, 0};
    const qz::Crc16Bytes crc = qz::Crc16(frame, 6);
    frame[7] = static_cast<std::uint8_t>(crc.HiByte);
    frame[8] = crc.LoByte;
    return QByteArray(reinterpret_cast<const char*>(frame), 9);
}

// Answers each query on the pty's master from a thread of its own, as a
// module would, with the readings of its number.
class PlayedModule {
public:
    PlayedModule(int masterFd, int replies)
        : thread_([this, masterFd, replies] { Run(masterFd, replies); })
    {
    }
    // The flag ends the thread even if queries are still to come; the poll timeout of 100 ms
    // bounds how long join waits.
    ~PlayedModule()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void Run(int fd, int replies)
    {
        for (int i = 0; i < replies && !stop_; ++i) {
            int got = 0;
            char query[8];
            // The 8 bytes of a query may arrive in pieces, so reading goes on for what is missing.
            // An answer to a part would shift the numbering of replies against queries.
            while (got < 8 && !stop_) {
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, 100) <= 0)
                    continue;
                const ssize_t n = read(fd, query + got, sizeof query - std::size_t(got));
                if (n > 0)
                    got += int(n);
            }
            const QByteArray reply = ReplyWith(ReadingsOf(i));
            if (!stop_ && write(fd, reply.constData(), std::size_t(reply.size())) != reply.size())
                return;
        }
    }

    // Declared before thread_, as members are made in that order and the thread reads it from its
    // start.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

QString Hundredths(int value) { return QString::number(value / 100.0, 'f', 2); }

TEST(TrendLongRun, ExportAfterManyPointsIsWhatTheModuleSent)
{
    const int points = qEnvironmentVariableIntValue("QZ_RELIABILITY_QUICK") != 0 ? 10000 : 100000;
    WindowHarness h;
    qz::test::PtyPair* const line = h.OpenOnPty();
    ASSERT_TRUE(line) << h.Error();
    // The test's module answers at once: no wire, so no silence to keep between points.
    h.comm->Serial().SetFrameGap(std::chrono::nanoseconds(0));
    qz::test::PtyPair& pty = *line;
    const QString exported = h.dir.filePath("export.csv");
    const QString recorded = h.dir.filePath("recorded.csv");
    auto extras = std::make_unique<qz::Extras>(
        *h.window, [&](QWidget*, const QString&) { return exported; },
        [&](QWidget*, const QString&) { return recorded; });
    ASSERT_TRUE(extras->trend().recording().Start(recorded));
    long handled = 0;
    QEventLoop untilHandled;
    QObject::connect(h.window.get(), &qz::frmMain::EventHandled, &untilHandled,
                     [&](int, const QByteArray&) {
                         ++handled;
                         untilHandled.quit();
                     });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &untilHandled, &QEventLoop::quit);
    {
        PlayedModule module(pty.masterFd(), points);
        for (int i = 0; i < points; ++i) {
            h.window->SingleQuery();
            // Starting the timer again drops the previous query's limit, so an old timeout can't
            // end this wait.
            bound.start(5000);
            // A reply handled inside SingleQuery has already called quit, which does nothing to a
            // loop not yet running; exec would then sit out the 5 seconds.
            if (handled < i + 1)
                untilHandled.exec();
            ASSERT_EQ(handled, i + 1) << "no reply to query " << i;
        }
    }
    ASSERT_EQ(extras->trend().Taken(), points);
    EXPECT_LE(extras->trend().Recent().size(), qz::TrendRecorder::kRecentPoints);

    qz::TrendWindow* trend = extras->OpenTrend();
    h.Click(trend->exportButton());
    EXPECT_EQ(trend->statusBar()->currentMessage(),
              QString("已导出 %1 个点到 %2").arg(points).arg(exported));
    const QStringList lines = Lines(exported);
    ASSERT_EQ(lines.size(), points + 1);
    EXPECT_EQ(lines[0], kTrendHeader);
    qint64 previous = 0;
    for (int i = 0; i < points; ++i) {
        const QStringList fields = lines[i + 1].split(',');
        ASSERT_EQ(fields.size(), 3) << lines[i + 1].toStdString();
        const Readings sent = ReadingsOf(i);
        ASSERT_EQ(fields[1], Hundredths(sent.temperature)) << "point " << i;
        ASSERT_EQ(fields[2], Hundredths(sent.humidity)) << "point " << i;
        const qint64 at = EpochMsOf(fields[0]);
        // Equal times are allowed, as replies come at once and several points can fall in one
        // millisecond.
        ASSERT_GE(at, previous) << "point " << i;
        previous = at;
    }
    // The file recorded meanwhile holds the same.
    extras.reset();
    // Compared once extras is gone, since its end writes the lines still waiting; before that the
    // file could be short.
    EXPECT_EQ(Lines(recorded), lines);
}

// A chart of any span draws the lowest and highest value of that span,
// from the points or from the summaries.
struct SpanCase {
    const char* name;
    qint64 spanMs;  // 0: since the first point
};

class TrendChart : public ::testing::TestWithParam<SpanCase> {};

TEST_P(TrendChart, KeepsTheExtremesOfEverySpan)
{
    qz::TrendRecorder recorder;
    // 200,000 points at 50 ms, 2.8 hours: the points themselves cover the
    // minute, each summary the span it serves. A spike now and then.
    const qint64 start = 1'700'000'000'000;
    const int count = 200000;
    std::vector<qz::TrendPoint> all;
    for (int i = 0; i < count; ++i) {
        const float wave = static_cast<float>(20.0 + 5.0 * std::sin(i / 500.0));
        // Single points 30 above the wave, about every 6.6 minutes: 26 of them, at 0, 7919 and so
        // on to 197975. The last lies 101 seconds before the end, so the minute has none, while
        // ten minutes hold two. A chart that thinned out points by skipping would lose them.
        const float spike = i % 7919 == 0 ? 30.0F : 0.0F;
        qz::TrendPoint point{start + qint64(i) * 50, wave + spike, 50.0F - wave - spike};
        all.push_back(point);
        recorder.Add(point);
    }
    const qint64 now = all.back().epochMs;
    // A span of 0 goes back to the first point, so that case covers the full 200,000.
    const qint64 from = GetParam().spanMs > 0 ? now - GetParam().spanMs : recorder.FirstMs();
    const qz::TrendLines lines = recorder.Chart(from, now, 400);
    ASSERT_FALSE(lines.temperature.isEmpty());
    // At most four points for each of the 400 steps asked for and four more, 1604 in all, however
    // many points the span holds.
    EXPECT_LE(lines.temperature.size(), 4 * 400 + 4);
    float low = 1e9F, high = -1e9F;
    for (const qz::TrendPoint& p : all) {
        // Both ends belong to the span, as in the checks on the drawn points below; one minute
        // thus takes in 1201 points.
        if (p.epochMs >= from && p.epochMs <= now) {
            low = std::min(low, p.temperature);
            high = std::max(high, p.temperature);
        }
    }
    double drawnLow = 1e9, drawnHigh = -1e9;
    for (const QPointF& p : lines.temperature) {
        drawnLow = std::min(drawnLow, p.y());
        drawnHigh = std::max(drawnHigh, p.y());
        // A summary reaching over the start of the span must not bring in a point from outside it.
        EXPECT_GE(p.x(), double(from));
        EXPECT_LE(p.x(), double(now));
    }
    // Back to float for the comparison, as the points were stored as float and the chart holds
    // double.
    EXPECT_FLOAT_EQ(static_cast<float>(drawnLow), low);
    EXPECT_FLOAT_EQ(static_cast<float>(drawnHigh), high);
    // Drawing must not use up points, and those older than the ones kept in memory still count.
    EXPECT_EQ(recorder.spill().Count(), count);
}

INSTANTIATE_TEST_SUITE_P(Spans, TrendChart,
                         ::testing::Values(SpanCase{"OneMinute", 60 * 1000},
                                           SpanCase{"TenMinutes", 10 * 60 * 1000},
                                           SpanCase{"OneHour", 60 * 60 * 1000},
                                           SpanCase{"All", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
