#include "serial/SettingsFile.h"

#include "line/Io.h"
#include "line/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz {

namespace {

// The line is a dozen bytes; a longer head than this is never needed.
constexpr qint64 kHeadBytes = 4096;

const QString kFileName = QStringLiteral("comm.set");

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

    void SkipSpaces()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t'))
            ++pos_;
    }

    // [sign] digits, within the 16-bit signed range.
    std::optional<std::int16_t> Number()
    {
        bool negative = false;
        if (Peek() == '+' || Peek() == '-') {
            negative = Peek() == '-';
            ++pos_;
        }
        long value = 0;
        std::size_t digits = 0;
        for (; !AtEnd() && Peek() >= '0' && Peek() <= '9'; ++pos_, ++digits) {
            value = value * 10 + (Peek() - '0');
            if (value > 32768)  // stop early: a long run of digits must not overflow
                return std::nullopt;
        }
        if (digits == 0)
            return std::nullopt;
        if (negative)
            value = -value;
        if (value > 32767)
            return std::nullopt;
        return static_cast<std::int16_t>(value);
    }

    // A comma, or a line end (CR LF, LF or a lone CR).
    bool Separator()
    {
        if (Peek() == ',') {
            ++pos_;
            return true;
        }
        if (Peek() == '\r') {
            ++pos_;
            if (Peek() == '\n')
                ++pos_;
            return true;
        }
        if (Peek() == '\n') {
            ++pos_;
            return true;
        }
        return false;
    }

    // The end of a field: a separator or the end of the text.
    bool FieldEnds() const
    {
        const char c = Peek();
        return AtEnd() || c == ',' || c == '\r' || c == '\n';
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The first field must end at a separator.
std::optional<std::int16_t> FirstField(Cursor& in)
{
    in.SkipSpaces();
    const auto number = in.Number();
    in.SkipSpaces();
    if (!number || !in.FieldEnds())
        return std::nullopt;
    return number;
}

// Whatever follows the second number is ignored: a file edited by hand may
// carry a note or more fields there.
std::optional<std::int16_t> SecondField(Cursor& in)
{
    in.SkipSpaces();
    return in.Number();
}

// The folder and any missing parent, for this user alone.
bool MakeFolder(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    if (info.exists() || info.isSymLink())
        return false;
    const QString parent = info.absolutePath();
    if (parent == info.absoluteFilePath() || !MakeFolder(parent))
        return false;
    return QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The new file takes the old one's mode, owner and group; false where this
// user may not give it them (a file of another account).
bool TakeOverOwnerAndMode(int fd, const struct stat& old)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return false;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0)
            return false;
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Into the existing file, where a replace cannot serve: its owner and mode
// stay as they are. The new line goes over the old one in one write and the
// file is cut to it after; as whatever follows the rate is never read, a
// reader or a crash in between finds the old line or the new one, never an
// empty file.
bool WriteInPlace(const QString& path, const QByteArray& content)
{
    line::UniqueFd fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return false;
    struct stat st {};
    const bool written = ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
                         line::WriteAll(fd.Get(), std::span(content.constData(), std::size_t(content.size())), 0).ok() &&
                         ::ftruncate(fd.Get(), content.size()) == 0 && ::fdatasync(fd.Get()) == 0;
    // close() tells a write the file system put off.
    return ::close(fd.Release()) == 0 && written;
}

}  // namespace

std::optional<CommSet> ParseCommSet(std::string_view text)
{
    Cursor in(text);
    const auto port = FirstField(in);
    if (!port || !in.Separator())
        return std::nullopt;
    const auto rate = SecondField(in);
    if (!rate)
        return std::nullopt;
    return CommSet{*port, *rate};
}

std::optional<CommSet> ReadCommSet(const QString& folder)
{
    const QString path = QDir(folder).filePath(kFileName);
    // Only a regular file: a FIFO or a device of that name would block or
    // never end.
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray head = file.read(kHeadBytes);
    return ParseCommSet(std::string_view(head.constData(), std::size_t(head.size())));
}

bool WriteCommSet(const QString& folder, std::int16_t port, std::int16_t rate)
{
    const QByteArray line = QByteArray::number(port) + ',' + QByteArray::number(rate) + "\r\n";
    const QString path = QDir(folder).filePath(kFileName);
    struct stat old {};
    const bool exists = ::stat(QFile::encodeName(path).constData(), &old) == 0 && S_ISREG(old.st_mode);
    QSaveFile file(path);
    // A folder this user may not write can hold a comm.set that they may
    // (one copy shared by several accounts): that one is written in place.
    if (!file.open(QIODevice::WriteOnly))
        return exists && WriteInPlace(path, line);
    if (exists && !TakeOverOwnerAndMode(file.handle(), old)) {
        file.cancelWriting();
        return WriteInPlace(path, line);
    }
    // An uncommitted QSaveFile removes its new file; the old one stays.
    if (file.write(line) != line.size())
        return false;
    return file.commit();
}

bool SaveCommSet(const QString& folder, std::int16_t port, std::int16_t rate)
{
    return MakeFolder(QDir::cleanPath(QDir(folder).absolutePath())) &&
           WriteCommSet(folder, port, rate);
}

}  // namespace qz
