/*
 * Gives tests a raw pty whose master they read and write while the program under test uses the
 * slave. Timed reads and writes alternate non-blocking calls on the master with short turns of the
 * Qt event loop, so a program living in the same thread can answer in between. A separate helper
 * links a port name to a device path.
 */
#include "tests/support/PtyPair.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace qz::test {

namespace {

bool MakeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    // Raw mode turns off echo, line editing and character translation, so binary bytes pass
    // unchanged.
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Lets the program under test run for a moment, then waits at most
// `ms` for the master to become ready for `events`.
void PumpAndPoll(int fd, short events, int ms)
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
    pollfd pfd{fd, events, 0};
    ::poll(&pfd, 1, ms);
}

}  // namespace

PtyPair::PtyPair(bool keepSlaveOpen)
{
    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return;
    const int flags = ::fcntl(master, F_GETFL);
    if (!MakeRaw(master) || !MakeRaw(slave) || flags < 0
        || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(master);
        ::close(slave);
        return;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The members are set only after every required step has worked, so a failure leaves master_
    // at -1 and ok() false.
    master_ = master;
    slavePath_ = QString::fromLocal8Bit(name);
    if (keepSlaveOpen)
        slave_ = slave;
    else
        ::close(slave);
}

PtyPair::~PtyPair()
{
    CloseMaster();
    CloseSlave();
}

void PtyPair::CloseMaster()
{
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

void PtyPair::CloseSlave()
{
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

bool PtyPair::Write(const QByteArray& bytes, int timeoutMs)
{
    if (master_ < 0)
        return false;
    QDeadlineTimer deadline(timeoutMs);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        // EAGAIN means the line is full and EINTR that a signal came; both are retried until the
        // deadline.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
        PumpAndPoll(master_, POLLOUT, 10);
    }
    return true;
}

QByteArray PtyPair::ReadAvailable()
{
    QByteArray out;
    if (master_ < 0)
        return out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        // The master is non-blocking, so an empty line ends the loop with EAGAIN instead of
        // waiting; errors end it too, keeping what was read.
        if (n <= 0)
            break;
        out.append(chunk, n);
    }
    return out;
}

qsizetype PtyPair::SlaveInputWaiting() const
{
    int waiting = 0;
    if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &waiting) != 0)
        return -1;
    return waiting;
}

QByteArray PtyPair::Read(qsizetype count, int timeoutMs)
{
    QByteArray out;
    QDeadlineTimer deadline(timeoutMs);
    while (master_ >= 0 && out.size() < count) {
        out.append(ReadAvailable());
        // The deadline is checked after reading, so a timeout of 0 still reads once. The result
        // may exceed count, since everything available is taken.
        if (out.size() >= count || deadline.hasExpired())
            break;
        PumpAndPoll(master_, POLLIN, 10);
    }
    return out;
}

QString LinkPort(const QString& programDir, int number, const QString& target)
{
    QDir dir(programDir);
    if (!dir.mkpath(QStringLiteral("ports")))
        return {};
    // QFileInfo::exists follows links and misses a dangling one, hence the isSymLink test. The old
    // entry must go first, as QFile::link does not overwrite.
    const QString link = dir.filePath(QStringLiteral("ports/COM%1").arg(number));
    // QFile::remove takes the link itself, not what it points to.
    if (QFileInfo(link).isSymLink() || QFileInfo::exists(link))
        QFile::remove(link);
    return QFile::link(target, link) ? link : QString();
}

}  // namespace qz::test
