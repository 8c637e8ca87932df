// What the main window offers beyond its fixed layout, attached from
// outside: context menus on the command echo, the reply dump and the value
// panel, the traffic log and the trend window they open, and the recorders
// behind both, which run from the moment of attaching (told by the window's
// signals) until the extras go, their recordings to files included.
#pragma once

#include "extras/ExtrasCommon.h"
#include "extras/TrafficLog.h"
#include "extras/TrendWindow.h"

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <memory>

class QPoint;
class QWidget;

namespace qz {

class frmMain;

class Extras : public QObject {
    Q_OBJECT
public:
    // chooseFile asks where to export, chooseRecordFile where to record.
    explicit Extras(frmMain& window, FileChooser chooseFile = ChooseCsvFileWithDialog,
                    FileChooser chooseRecordFile = ChooseRecordFileWithDialog);
    ~Extras() override;

    // Shows the window (made on first use) and brings it to the front.
    TrafficLogWindow* OpenTrafficLog();
    TrendWindow* OpenTrend();

    TrafficRecorder& traffic() { return *traffic_; }
    TrendRecorder& trend() { return *trend_; }
    TrafficLogWindow* trafficLogWindow() const { return log_; }
    TrendWindow* trendWindow() const { return trendWindow_; }
    // The context menu open right now, if any.
    QMenu* openMenu() const { return menu_; }

    // Opens the context menu of one of the window's controls at pos (in the
    // control's own coordinates), as a right-click does.
    void ShowMenu(QWidget* control, const QPoint& pos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void AttachMenu(QWidget* control);

    QPointer<frmMain> window_;
    FileChooser chooseFile_;
    FileChooser chooseRecordFile_;
    TrafficRecorder* traffic_ = nullptr;
    TrendRecorder* trend_ = nullptr;
    QPointer<TrafficLogWindow> log_;
    QPointer<TrendWindow> trendWindow_;
    QPointer<QMenu> menu_;
};

// The extras for a window, recording from now on.
std::unique_ptr<Extras> AttachExtras(frmMain& window);

}  // namespace qz
