// A request to end from outside ends the event loop as a closed window
// would; a signal ignored when the program started (nohup, a background
// job) stays ignored. Dispositions are inherited across exec, so setting
// one here before the call is what a starting program meets.
#include "app/EndOnSignals.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <unistd.h>

namespace {

struct SignalCase {
    const char* name;
    int signal;
    bool ignoredAtStart;
};

class EndOnSignal : public ::testing::TestWithParam<SignalCase> {};

// The loop's exit code when nothing ended it.
constexpr int kNotEnded = 7;

TEST_P(EndOnSignal, EndsTheLoopUnlessIgnoredAtStart)
{
    const SignalCase& c = GetParam();
    struct sigaction start {};
    start.sa_handler = c.ignoredAtStart ? SIG_IGN : SIG_DFL;
    sigemptyset(&start.sa_mask);
    ASSERT_EQ(::sigaction(c.signal, &start, nullptr), 0);

    qz::EndOnSignals(*QCoreApplication::instance());
    struct sigaction now {};
    ASSERT_EQ(::sigaction(c.signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler == SIG_IGN, c.ignoredAtStart);
    EXPECT_NE(now.sa_handler, SIG_DFL);

    QTimer::singleShot(0, qApp, [&c] { ::raise(c.signal); });
    // Long after a handled signal's wake-up: what is still running was not ended.
    QTimer::singleShot(1000, qApp, [] { QCoreApplication::exit(kNotEnded); });
    const int code = QCoreApplication::exec();
    ::alarm(0);  // the grace for a stuck loop, not needed here
    EXPECT_EQ(code, c.ignoredAtStart ? kNotEnded : 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndOnSignal,
                         ::testing::Values(SignalCase{"Sigterm", SIGTERM, false},
                                           SignalCase{"Sighup", SIGHUP, false},
                                           SignalCase{"Sigint", SIGINT, false},
                                           SignalCase{"SighupUnderNohup", SIGHUP, true},
                                           SignalCase{"SigintInABackgroundJob", SIGINT, true},
                                           SignalCase{"SigtermIgnored", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
