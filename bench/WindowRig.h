// The real window with the program's real control in a temporary program
// folder, shown on the offscreen platform, against qz7731r-sim on a pty.
#pragma once

#include "bench/Stats.h"
#include "tests/window/WindowHarness.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::bench {

// The tool's optional windows: not attached, attached as app/main.cpp
// attaches them, or attached with both windows open (--with-extras).
enum class ExtrasLike { None, Main, Open };

class WindowRig : public QObject {
    Q_OBJECT
public:
    WindowRig(std::vector<std::string> simArgs, int rate, ExtrasLike extras);

    bool ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    frmMain& Window() { return *h_.window; }
    const Controls& c() const { return h_.c(); }
    PortControl& Comm() { return *h_.comm; }
    const std::string& SimLink() const { return simLink_; }

    // One query through the query handler, to the end of the reply
    // handling with both value boxes holding the decoded texts again (they
    // are emptied before the call): microseconds from the frame's write
    // (FrameSent, emitted once the control has written it) and from the
    // handler's call.
    struct Timing {
        double fromWrite;
        double fromCall;
        double afterLastRead;  // from the port's last readyRead before the reply was handled
    };
    std::optional<Timing> Query();
    std::optional<double> QueryMicros()
    {
        const auto t = Query();
        return t ? std::optional<double>(t->fromWrite) : std::nullopt;
    }

    // Lets go of the port (so another master can take it) and takes it back
    // through the port selection handler.
    void ReleasePort();
    bool RetakePort();

    long ReadyReadSignals() const { return readyReads_; }
    long EventsHandled() const { return events_; }
    std::size_t BoxesShown() const { return h_.boxes.shown.size(); }

    // Runs the event loop idle until the deadline (the window waiting for
    // its next tick or click).
    static void IdleUntil(Clock::time_point deadline);

private:
    test::WindowHarness h_;
    std::shared_ptr<void> extras_;
    bool ok_ = false;
    std::string error_;
    std::string simLink_;
    QString expected_[2];
    QEventLoop* waiting_ = nullptr;
    bool handled_ = false;
    Clock::time_point handledAt_{};
    Clock::time_point writtenAt_{};
    Clock::time_point lastReadAt_{};
    long readyReads_ = 0;
    long events_ = 0;
};

// The window's extras, attached as app/main.cpp attaches them (none in a
// build without them), their two windows opened for ExtrasLike::Open.
std::shared_ptr<void> AttachExtrasAs(frmMain& window, ExtrasLike extras);

}  // namespace qz::bench
