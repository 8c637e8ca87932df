// The program asked to end from outside (SIGTERM at logout or shutdown,
// SIGHUP when its terminal goes, SIGINT from Ctrl+C) ends as if its window
// were closed: the event loop returns, and the recordings write what waits
// for their next write instead of losing it. One whose event loop is stuck
// still ends, a few seconds later. A signal that was ignored when the
// program started stays ignored.
#pragma once

class QCoreApplication;

namespace qz {

// Once per program, before the event loop runs.
void EndOnSignals(QCoreApplication& app);

}  // namespace qz
