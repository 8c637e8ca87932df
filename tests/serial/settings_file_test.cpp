/*
 * Checks that a port number and a rate survive the way between text, the file comm.set and
 * CommSet, and that a save respects the file's owner and mode. Parsing is driven by a table and
 * touches no disk. The reader and writer tests work in a temporary folder, where they put exact
 * bytes in place, make the call and compare the result. The tests of ownership need root: they
 * prepare files of other accounts, save over them and compare a stat taken before with one taken
 * after. The ordinary user's saves run in a child process, while root's save is a direct call.
 */
#include "serial/SettingsFile.h"
#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using qz::CommSet;

struct ParseCase {
    const char* name;
    // A std::string rather than a C string, since two rows hold a NUL byte within the text.
    std::string text;
    // nullopt stands for text that must be refused. Comparing optionals lets one check cover both
    // outcomes.
    std::optional<CommSet> expected;
};

class CommSetParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommSetParse, TwoSixteenBitFields)
{
    EXPECT_EQ(qz::ParseCommSet(GetParam().text), GetParam().expected);
}

const std::optional<CommSet> kNone;

// The first number must run up to a comma or line end, with blanks allowed between, while the
// second ends at the first character that cannot continue it: "5,1e3" gives 1, yet "5.5,19200" is
// refused. Numbers outside -32768 to 32767 are refused, not wrapped: 99999 cut to 16 bits would be
// -31073. The rows with a NUL pass their length, 4 and 7, because the string would otherwise end
// at the NUL and "5\0,1" would merely repeat OneField. The lambda names the tests after the rows,
// so row names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, CommSetParse,
    ::testing::Values(
        ParseCase{"AsWritten", "5,19200\r\n", CommSet{5, 19200}},
        ParseCase{"SpacesAround", " 3 , 0 ", CommSet{3, 0}},
        ParseCase{"TabsAround", "\t7\t,\t9600", CommSet{7, 9600}},
        ParseCase{"NoLineEnd", "12,4800", CommSet{12, 4800}},
        ParseCase{"CrLfSeparates", "5\r\n19200", CommSet{5, 19200}},
        ParseCase{"LfSeparates", "5\n19200\n", CommSet{5, 19200}},
        ParseCase{"CrSeparates", "5\r19200", CommSet{5, 19200}},
        ParseCase{"Negative", "-1,-1", CommSet{-1, -1}},
        ParseCase{"Extremes", "-32768,32767", CommSet{-32768, 32767}},
        ParseCase{"LeadingZeros", "0005,04800", CommSet{5, 4800}},
        ParseCase{"PlusSign", "+5,+9600", CommSet{5, 9600}},
        ParseCase{"RestIgnored", "5,19200,extra\r\nmore lines\r\n", CommSet{5, 19200}},
        ParseCase{"FirstTooBig", "32768,1", kNone},
        ParseCase{"Huge", "99999,1", kNone},
        ParseCase{"SecondTooBig", "1,99999", kNone},
        ParseCase{"TooSmall", "-32769,1", kNone},
        ParseCase{"EndlessDigits", std::string(5000, '9') + ",1", kNone},
        ParseCase{"OneField", "5", kNone},
        ParseCase{"SecondEmpty", "5,", kNone},
        ParseCase{"CommaOnly", ",", kNone},
        ParseCase{"Empty", "", kNone},
        ParseCase{"TwoCommas", "5,,19200", kNone},
        ParseCase{"OtherSeparator", "5;19200", kNone},
        ParseCase{"SpaceSeparator", "5 19200", kNone},
        ParseCase{"NotNumbers", "a,b", kNone},
        ParseCase{"SignOnly", "-,5", kNone},
        ParseCase{"WordAfterSecond", "5,19200 junk", CommSet{5, 19200}},
        ParseCase{"OtherCharAfterSecond", "5,19200;x", CommSet{5, 19200}},
        ParseCase{"FractionAfterSecond", "5,4800.5", CommSet{5, 4800}},
        ParseCase{"ExponentAfterSecond", "5,1e3", CommSet{5, 1}},
        ParseCase{"SecondTooBigBeforeText", "5,99999x", kNone},
        ParseCase{"TextAfterFirst", "5 junk,19200", kNone},
        ParseCase{"FractionInFirst", "5.5,19200", kNone},
        ParseCase{"EmbeddedNul", std::string("5\0,1", 4), kNone},
        ParseCase{"Binary", std::string("\xff\xfe\x00\x01,\x80\x02", 7), kNone}),
    [](const auto& info) { return std::string(info.param.name); });

class CommSetFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString Path() const { return QDir(dir_.path()).filePath("comm.set"); }

    // Replaces whatever the file held. The QFile is flushed and closed on return, so a reader
    // called next sees all the bytes. A failed ASSERT leaves this helper but not the test that
    // called it.
    void Put(const QByteArray& bytes) const
    {
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray Content() const
    {
        QFile file(Path());
        // The marker keeps a file that cannot be opened distinct from an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    QTemporaryDir dir_;
};

TEST_F(CommSetFile, ReaderTakesTheFirstLine)
{
    Put("5,19200\r\n");
    // The parentheses around CommSet keep the preprocessor from taking the comma inside the braces
    // as one between macro arguments.
    EXPECT_EQ(qz::ReadCommSet(dir_.path()), (CommSet{5, 19200}));
}

TEST_F(CommSetFile, ReaderRefusesWhatIsNotAFileOfSettings)
{
    // Here the folder exists without a comm.set; in the next check the folder itself is absent.
    EXPECT_EQ(qz::ReadCommSet(dir_.path()), std::nullopt) << "missing";
    EXPECT_EQ(qz::ReadCommSet(QDir(dir_.path()).filePath("nowhere")), std::nullopt);

    Put("");
    EXPECT_EQ(qz::ReadCommSet(dir_.path()), std::nullopt) << "empty";

    ASSERT_TRUE(QFile::remove(Path()));
    ASSERT_TRUE(QDir(dir_.path()).mkdir("comm.set"));
    EXPECT_EQ(qz::ReadCommSet(dir_.path()), std::nullopt) << "directory";

    // A FIFO would block an open for reading until a writer came.
    ASSERT_TRUE(QDir(dir_.path()).rmdir("comm.set"));
    ASSERT_EQ(::mkfifo(Path().toLocal8Bit().constData(), 0600), 0);
    EXPECT_EQ(qz::ReadCommSet(dir_.path()), std::nullopt) << "fifo";
}

TEST_F(CommSetFile, ReaderReadsOnlyTheHeadOfAHugeFile)
{
    constexpr qint64 k100MB = 100LL * 1024 * 1024;
    // Sparse: the test costs no disk, but the file is 100 MB long.
    Put("5,19200\r\n");
    // Growing the file fills it with zero bytes, so the settings line stays at the head with
    // 104,857,590 NULs behind it.
    ASSERT_TRUE(QFile::resize(Path(), k100MB));
    EXPECT_EQ(qz::ReadCommSet(dir_.path()), (CommSet{5, 19200}));

    Put("");
    ASSERT_TRUE(QFile::resize(Path(), k100MB));  // all zero bytes
    EXPECT_EQ(qz::ReadCommSet(dir_.path()), std::nullopt);
}

TEST_F(CommSetFile, WriterWritesExactlyOneLine)
{
    ASSERT_TRUE(qz::WriteCommSet(dir_.path(), 5, 19200));
    // Spelled out in hex to pin the line end: 35 is "5", 2c the comma, 31 39 32 30 30 "19200", and
    // 0d 0a the CR LF.
    EXPECT_EQ(Content().toHex(' '), "35 2c 31 39 32 30 30 0d 0a");

    const struct {
        std::int16_t port;
        std::int16_t rate;
        QByteArray bytes;
    } cases[] = {
        {12, 4800, "12,4800\r\n"},
        {1, 9600, "1,9600\r\n"},
        {-1, -32768, "-1,-32768\r\n"},
        {0, 0, "0,0\r\n"},
    };
    for (const auto& c : cases) {
        // The old content is longer than any of the new lines, so a write that failed to truncate
        // would leave a tail, for example behind the five bytes of "0,0\r\n".
        Put("16,19200\r\nan earlier, longer content\r\n");
        ASSERT_TRUE(qz::WriteCommSet(dir_.path(), c.port, c.rate));
        EXPECT_EQ(Content(), c.bytes);
        EXPECT_EQ(qz::ReadCommSet(dir_.path()), (CommSet{c.port, c.rate}));
    }
}

TEST_F(CommSetFile, WriterFailsCleanly)
{
    // A directory in the file's place stays as it is, with its content.
    QDir folder(dir_.path());
    ASSERT_TRUE(folder.mkpath("comm.set"));
    QFile inside(folder.filePath("comm.set/keep"));
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.write("kept");
    // Closing flushes the bytes to disk and lets the same QFile be opened again for reading below.
    inside.close();

    EXPECT_FALSE(qz::WriteCommSet(dir_.path(), 5, 19200));
    EXPECT_TRUE(QFileInfo(folder.filePath("comm.set")).isDir());
    ASSERT_TRUE(inside.open(QIODevice::ReadOnly));
    EXPECT_EQ(inside.readAll(), "kept");
    // No stray temporary file is left beside it.
    EXPECT_EQ(folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{"comm.set"});

    EXPECT_FALSE(qz::WriteCommSet(folder.filePath("no/such/folder"), 5, 19200));
}

// ------------------------------------------- saved by an ordinary user

constexpr uid_t kNobody = 65534;

// One save as kNobody: 0 saved, 1 not saved, anything else a failed run.
int SaveAsNobody(const QString& folder)
{
    qz::test::ChildOptions options;
    options.out = qz::test::ChildOptions::Stream::Discard;
    options.runAs = kNobody;
    // A separate process takes on the other user id, so the test itself stays root and can set up
    // the next case.
    qz::test::ChildProcess save({QZ_COMMSET_SAVE, folder.toStdString(), "7", "19200"}, options);
    const auto status = save.Wait(std::chrono::seconds(10));
    // Without a status the result is -1, which matches neither expected code and so fails the
    // caller's check.
    return status ? qz::test::ChildProcess::ExitCode(*status) : -1;
}

// A failed stat is reported as inode 0, which stands for "no such file" here.
struct stat StatOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

// Who owns the folder and the old comm.set, who may write them, and what
// a save by an ordinary user must make of it.
struct OwnerCase {
    const char* name;
    mode_t folderMode;  // the folder belongs to root
    // Serves as both user and group id; it has no effect when fileMode is 0.
    uid_t fileOwner;
    mode_t fileMode;  // 0: no comm.set before
    bool saved;
    // Judged by the inode number, and compared just where a file existed before and the save
    // succeeded.
    bool sameFile;  // written in place, not replaced
};

class SavedByAnOrdinaryUser : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(SavedByAnOrdinaryUser, KeepsTheFilesOwnerAndMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set up the files of other accounts";
    const OwnerCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("comm.set");
    const QByteArray before = "16,4800\r\nan earlier, longer content\r\n";
    if (c.fileMode != 0) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(before);
        file.close();
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), c.fileOwner, c.fileOwner), 0);
        // chmod sets the mode exactly, whereas the mode given at creation would be narrowed by the
        // umask.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.fileMode), 0);
    }
    // QTemporaryDir creates a folder that its owner alone may enter, so without this kNobody could
    // not reach comm.set in any case.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), c.folderMode), 0);
    const struct stat old = StatOf(path);

    ASSERT_EQ(SaveAsNobody(dir.path()), c.saved ? 0 : 1);

    QFile file(path);
    const QByteArray after = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    const struct stat now = StatOf(path);
    if (!c.saved) {
        // A refused save must leave the old bytes untouched, or still no file where there was
        // none.
        EXPECT_EQ(after, c.fileMode != 0 ? before : QByteArray("<none>"));
    } else {
        EXPECT_EQ(after, "7,19200\r\n");
        if (c.fileMode != 0) {
            // Writing in place keeps the inode; a new file renamed over the old one brings
            // another. The comparison works both ways: FolderOpenFileOfRoot must keep its inode,
            // FolderOpenOwnFile must change it.
            EXPECT_EQ(now.st_ino == old.st_ino, c.sameFile);
            EXPECT_EQ(now.st_uid, c.fileOwner);
            EXPECT_EQ(now.st_gid, c.fileOwner);
            // The mask drops the file type bits of st_mode and keeps the permissions with the
            // setuid, setgid and sticky bits.
            EXPECT_EQ(now.st_mode & 07777, c.fileMode);
        } else {
            EXPECT_EQ(now.st_uid, kNobody);
        }
    }
    // Nothing left beside it: no temporary file of an unfinished replace.
    const QStringList expected = c.fileMode != 0 || c.saved ? QStringList{"comm.set"} : QStringList{};
    // Hidden entries are listed too, so a temporary file with a leading dot would also show up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SavedByAnOrdinaryUser,
    ::testing::Values(
        // A copy in a folder of its own that the user may not write, with a
        // comm.set that they may.
        OwnerCase{"FolderClosedFileOpen", 0755, 0, 0666, true, true},
        // A folder shared by several accounts, the file another's.
        OwnerCase{"FolderOpenFileOfRoot", 0777, 0, 0666, true, true},
        OwnerCase{"FolderOpenOwnFile", 0777, kNobody, 0640, true, false},
        OwnerCase{"FolderOpenNoFile", 0777, 0, 0, true, false},
        // Replacing it would take another account's file over.
        OwnerCase{"FolderOpenFileOfRootClosed", 0777, 0, 0644, false, false},
        OwnerCase{"FolderClosedFileClosed", 0755, 0, 0644, false, false},
        OwnerCase{"FolderClosedNoFile", 0755, 0, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Root saving a copy that another account owns replaces it in one step and
// hands it back to that account as it was.
TEST(SavedByRoot, ReplacesAnotherAccountsFileKeepingOwnerAndMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("comm.set");
    {
        // The inner scope closes the file, and so writes its bytes out, before its owner and mode
        // are changed and its inode is noted.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("1,9600\r\n");
    }
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kNobody, kNobody), 0);
    // 0604 is a mode that creating a file would hardly yield by default, so finding it again shows
    // that it was carried over.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0604), 0);
    const struct stat old = StatOf(path);
    ASSERT_TRUE(qz::WriteCommSet(dir.path(), 3, 4800));
    const struct stat now = StatOf(path);
    // A different inode proves the replacement; the checks after it prove that the new file was
    // given the old owner, group and mode.
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_uid, kNobody);
    EXPECT_EQ(now.st_gid, kNobody);
    EXPECT_EQ(now.st_mode & 07777, 0604U);
    EXPECT_EQ(qz::ReadCommSet(dir.path()), (CommSet{3, 4800}));
}

}  // namespace
