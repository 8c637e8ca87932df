// The window's control: a serial port, or a network line where the port's
// entry ports/COMn holds an address. Which one serves is chosen when the
// port opens; every property set meanwhile holds for both.
#pragma once

#include "serial/NetworkControl.h"
#include "serial/PortMap.h"
#include "serial/QtSerialControl.h"
#include "serial/SerialControl.h"

namespace qz {

class PortControl : public SerialControl {
    Q_OBJECT
public:
    explicit PortControl(PortMap portMap, QObject* parent = nullptr);
    ~PortControl() override;

    bool setCommPort(int number) override;
    int CommPort() const override { return Active().CommPort(); }
    bool setSettings(const QString& settings) override;
    QString Settings() const override { return serial_.Settings(); }
    bool PortOpen() const override { return Active().PortOpen(); }
    bool setPortOpen(bool open) override;
    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    bool setInBufferCount(int count) override { return Active().setInBufferCount(count); }
    int InBufferCount() const override { return Active().InBufferCount(); }
    bool setOutBufferCount(int count) override { return Active().setOutBufferCount(count); }
    bool setSThreshold(int threshold) override;
    bool setRThreshold(int threshold) override;
    int RThreshold() const override { return Active().RThreshold(); }
    bool Output(const QByteArray& bytes) override { return Active().Output(bytes); }
    QByteArray Input() override { return Active().Input(); }
    int CommEvent() const override { return commEvent_; }

    // The port list's tool tip for port `number`: what the port map says
    // of it (`described`), and under it what its network line last told (a
    // failed connect, a loss, a server in the other framing, a late reply
    // dropped).
    QString WithLineNote(int number, const QString& described) const;

    // Read-backs that the window does not need.
    int OutBufferCount() const;
    bool OnNetwork() const { return active_ == &network_; }
    QtSerialControl& Serial() { return serial_; }
    NetworkControl& Network() { return network_; }

private:
    SerialControl& Active() const { return *active_; }
    // Sets on the control in use; what it takes, the other takes too, so the
    // next open finds it whichever serves.
    template <typename Setter>
    bool SetOnBoth(Setter set);
    void Forward(SerialControl& from);

    PortMap portMap_;
    QtSerialControl serial_;
    NetworkControl network_;
    SerialControl* active_ = &serial_;
    int commEvent_ = 0;
};

}  // namespace qz
