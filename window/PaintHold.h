// Holds a window's next paint pass back for a moment: what changes meanwhile
// is drawn in the same pass. A query holds it for the first millisecond of
// its wait, so that a reply which is in by then (a module on a short cable
// or a pseudo-terminal) goes to the screen in one pass with the query's own
// changes, where it would otherwise be drawn in the same frame a pass later;
// any reply that takes longer finds the yellow lamp and the emptied dump on
// the screen while it is awaited.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QWidget;

namespace qz {

class PaintHold : public QObject {
public:
    explicit PaintHold(QWidget* window);

    // From now on for `span`: paint passes wait (until Release at the latest).
    void Hold(std::chrono::milliseconds span);
    // Lets the held pass, if any, run at once.
    void Release();
    // Runs before a pass is drawn while a hold is on: when the hold lapses
    // without Release, and when the platform asks for a pass at once (an
    // exposure), which no hold delays.
    void SetBeforeHeldPass(std::function<void()> prepare) { prepare_ = std::move(prepare); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
    std::function<void()> prepare_;
    bool watchingExposures_ = false;
    QTimer until_;
    bool holding_ = false;
    bool held_ = false;      // a pass was asked for while holding
    bool released_ = false;  // the pass let go by Release is on its way
};

}  // namespace qz
