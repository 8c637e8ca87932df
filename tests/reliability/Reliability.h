// Shared pieces of the reliability tests: run lengths, resident memory, and
// a wait for the window's next handled event.
#pragma once

#include "protocol/reply.h"
#include "tests/window/WindowHarness.h"

#include <QByteArray>

#include <cstdio>
#include <unistd.h>

namespace qz::test {

// The sanitizer pass sets QZ_RELIABILITY_QUICK=1: long runs shrink to a
// count that still walks every path, so the whole suite stays in CI's time.
inline bool QuickRun() { return qEnvironmentVariableIntValue("QZ_RELIABILITY_QUICK") != 0; }
inline int RunLength(int full, int quick) { return QuickRun() ? quick : full; }

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// Resident memory of this process in KiB.
inline long ResidentKiB()
{
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The module's answer to the default query: 25.00 and 60.00.
inline const QByteArray kDefaultReply = QByteArray::fromHex("01030409C41770B646");

// Counts what the window handles; a test waits for a count with WaitFor.
class EventWatch : public QObject {
public:
    explicit EventWatch(frmMain& window)
    {
        connect(&window, &frmMain::EventHandled, this, [this](int event, const QByteArray& bytes) {
            ++events;
            if (event == kReceiveEvent) {
                ++receives;
                last = bytes;
                if (bytes == kDefaultReply)
                    ++defaultReplies;
            }
        });
        connect(&window, &frmMain::FrameSent, this, [this](const QByteArray&) {
            ++framesSent;
        });
    }

    long long events = 0;
    long long receives = 0;
    long long defaultReplies = 0;
    long long framesSent = 0;
    QByteArray last;
};

}  // namespace qz::test
