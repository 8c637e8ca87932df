// A pseudo-terminal for tests: the program under test opens the slave by
// its path, the test plays the far side on the master.
#pragma once

#include <QByteArray>
#include <QString>

namespace qz::test {

class PtyPair {
public:
    // Opens a pty with both sides raw; ok() says whether that worked. The
    // master is non-blocking. The slave stays open here too (keepSlaveOpen)
    // so that the master does not read EIO while the program under test
    // closes and reopens the port.
    explicit PtyPair(bool keepSlaveOpen = true);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0; }
    int masterFd() const { return master_; }
    int slaveFd() const { return slave_; }  // -1 when not kept
    const QString& slavePath() const { return slavePath_; }

    // Writes every byte to the master, running the Qt event loop while the
    // line is full; false when it could not within timeoutMs.
    bool Write(const QByteArray& bytes, int timeoutMs = 5000);
    // Reads from the master until `count` bytes came or timeoutMs passed,
    // running the Qt event loop meanwhile (the program writes from it).
    QByteArray Read(qsizetype count, int timeoutMs = 5000);
    // Whatever the master can read right now.
    QByteArray ReadAvailable();
    // Bytes written on the master that no one has read from the slave yet
    // (-1 when the slave is not kept open here).
    qsizetype SlaveInputWaiting() const;

    // The far side goes away: the slave sees a hang-up.
    void CloseMaster();
    void CloseSlave();

private:
    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
};

// Makes programDir/ports/COM<number> a symlink to target, replacing an entry
// already there. Returns the link's path, or an empty text on failure.
QString LinkPort(const QString& programDir, int number, const QString& target);

}  // namespace qz::test
