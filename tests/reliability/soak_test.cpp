// The soak: query after query through the real window and QtSerialControl
// against the simulator. Every reply is decoded, the counters are exact and
// resident memory stays flat.
#include "tests/reliability/Reliability.h"
#include "tests/support/Emulation.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using namespace qz;
using qz::test::EventWatch;
using qz::test::kDefaultReply;
using qz::test::RunLength;
using qz::test::WaitFor;
using qz::test::WindowHarness;

long long LinesIn(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    long long lines = 0;
    while (!file.atEnd()) {
        file.readLine();
        ++lines;
    }
    return lines;
}

TEST(Soak, EveryCycleDecodedCountersExactMemoryFlat)
{
    const int cycles = RunLength(100000, 20000);
    const int warmUp = 2000;  // caches, fonts and buffers reach their size
    WindowHarness h;
    const QString log = h.dir.filePath("requests.log");
    ASSERT_TRUE(h.OpenOnModule({"--log", log.toStdString()})) << h.Error();
    // The instant pty has no wire: the soak counts cycles, not the line's silences.
    h.comm->Serial().SetFrameGap(std::chrono::nanoseconds(0));
    frmMain& w = *h.window;
    EventWatch watch(w);
    const Controls& c = h.c();
    const std::int32_t countBefore = w.exchange().ErrCount;

    long residentAfterWarmUp = 0;
    long peak = 0;
    for (int i = 0; i < warmUp + cycles; ++i) {
        if (i == warmUp) {
            residentAfterWarmUp = qz::test::ResidentKiB();
            peak = residentAfterWarmUp;
        }
        c.comDoOnce->click();
        ASSERT_TRUE(WaitFor([&] { return watch.receives == i + 1; })) << "cycle " << i << " got no reply";
        ASSERT_EQ(watch.last, kDefaultReply) << "cycle " << i;
        if (i % 1000 == 0 && i >= warmUp)
            peak = std::max(peak, qz::test::ResidentKiB());
    }
    peak = std::max(peak, qz::test::ResidentKiB());
    const long long total = warmUp + cycles;

    EXPECT_EQ(watch.events, total);
    EXPECT_EQ(watch.defaultReplies, total);
    EXPECT_EQ(watch.framesSent, total);
    EXPECT_EQ(w.exchange().ErrCount, countBefore + total);
    EXPECT_EQ(c.lblErrCounter->text(), QString::number(countBefore + total));
    EXPECT_EQ(c.txtValue[0]->text(), "25.00");
    EXPECT_EQ(c.txtValue[1]->text(), "60.00");
    EXPECT_EQ(c.txtState->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
    EXPECT_TRUE(h.boxes.shown.empty());
    h.StopSim(1);  // flushes and closes its log
    EXPECT_EQ(LinesIn(log), total) << "the module did not see every query once";

    const long growth = peak - residentAfterWarmUp;
    std::printf("soak: %d cycles after %d warm-up, all decoded; RSS %ld KiB -> peak %ld KiB (growth %ld KiB)\n",
                cycles, warmUp, residentAfterWarmUp, peak, growth);
    // AddressSanitizer's quarantine holds freed memory, and under qemu-user
    // the resident set holds the emulator's own memory, which moves with the
    // machine's load (4 KiB alone, 2.4 MiB beside a full ctest): no figure
    // there; the native build holds the bound.
    if (!qz::test::kUnderAddressSanitizer && !qz::test::BuiltForEmulator()) {
        EXPECT_LE(growth, 1024) << "resident memory grew by " << growth << " KiB";
    }
}

}  // namespace
