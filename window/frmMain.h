// The tool's one window: its start-up, the port settings, the measurement
// query and polling, the address and calibration commands, and the reply
// handling, each an event handler that runs to its end.
#pragma once

#include "protocol/frames.h"
#include "window/Controls.h"
#include "window/MessageBoxes.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QLineEdit;
class QTimer;

namespace qz {

class SerialControl;

class frmMain : public QWidget {
    Q_OBJECT
public:
    // Tells the operator which device a port number stands for (tool tips
    // of the port list).
    using PortDescriber = std::function<QString(int portNumber)>;

    frmMain(SerialControl& comm, MessageBoxes& boxes, QString settingsFolder,
            PortDescriber describePort = {}, QWidget* parent = nullptr);
    ~frmMain() override;

    const Controls& controls() const { return c_; }
    QTimer* Timer2() const { return timer2_; }

    // Port state
    std::int16_t CommNum() const { return commNum_; }
    std::int16_t CommRate() const { return commRate_; }
    bool CommReady() const { return commReady_; }
    // Exchange state
    const ExchangeState& exchange() const { return exchange_; }

    // The event handlers, also callable directly (benchmarks, tests).
    void PortSelection();
    void SettingsSave();
    void SingleQuery();
    void StartPolling();
    void StopPolling();
    void PollingTick();
    void ChangeAddress();
    void ReadAddress();
    void WriteCalibration(int index);
    void ReplyHandling();

    // Whether a message box of the window is open right now.
    bool MessageBoxOpen() const { return boxOpen_; }

signals:
    // A frame went out or an event came in (for observers such as a log).
    void FrameSent(const QByteArray& frame);
    void EventHandled(int commEvent, const QByteArray& bytes);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Load();
    void WireEvents();
    void OpenOnComm();
    void ChoosePortFromList();
    void Tell(const char* text, const char* title = nullptr, BoxIcon icon = BoxIcon::None);
    void Tell(const QString& text, const QString& title, BoxIcon icon);
    void ShowLamp(QLabel* lamp);
    void ShowEcho(const CmdFrame& frame);
    void EchoAndSend(const CmdFrame& frame);
    void SendFrame(const CmdFrame& frame);
    void RefreshPortToolTips();
    QString SettingsText() const;
    void EmptyDump();

    SerialControl& comm_;
    MessageBoxes& boxes_;
    QString settingsFolder_;  // where comm.set lives
    PortDescriber describePort_;
    Controls c_;
    QTimer* timer2_ = nullptr;

    std::int16_t commNum_ = 0;
    std::int16_t commRate_ = 0;
    bool commReady_ = false;
    ExchangeState exchange_;

    bool boxOpen_ = false;
    bool typedCommit_ = false;  // a list's box is committing typed text
    bool startupPortFailed_ = false;
    bool shownOnce_ = false;
};

}  // namespace qz
