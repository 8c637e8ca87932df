/*
 * Puts a serial and a network control behind one interface. Settings go to both while calls on the
 * line go to the active one, which is chosen anew at each open from the port map. Events of either
 * control come out as this object's own OnComm.
 */
#include "serial/PortControl.h"

#include <utility>

namespace qz {

// Both lambdas read portMap_, which is declared before the controls and so outlives them.
PortControl::PortControl(PortMap portMap, QObject* parent)
    : SerialControl(parent),
      portMap_(std::move(portMap)),
      serial_([this](int number) { return portMap_.DevicePath(number); }, this),
      network_(
          [this](int number) -> std::optional<line::LineAddress> {
              const auto entry = portMap_.NetworkEntryOf(number);
              return entry ? entry->address : std::nullopt;
          },
          this)
{
    Forward(serial_);
    Forward(network_);
}

PortControl::~PortControl()
{
    // The controls are destroyed after this body but before the QObject base drops its
    // connections; a late OnComm would still run the lambda.
    disconnect(&serial_, nullptr, this, nullptr);
    disconnect(&network_, nullptr, this, nullptr);
}

void PortControl::Forward(SerialControl& from)
{
    // The event is the one its control delivers now, from the event loop.
    connect(&from, &SerialControl::OnComm, this, [this, &from] {
        // Stored before the signal, so that a handler asking CommEvent() reads this event.
        commEvent_ = from.CommEvent();
        emit OnComm();
    });
}

template <typename Setter>
bool PortControl::SetOnBoth(Setter set)
{
    SerialControl& other = active_ == &serial_ ? static_cast<SerialControl&>(network_) : serial_;
    // The active control decides: if it refuses, the other keeps its old value too.
    if (!set(Active()))
        return false;
    set(other);
    return true;
}

bool PortControl::setCommPort(int number)
{
    return SetOnBoth([number](SerialControl& c) { return c.setCommPort(number); });
}

bool PortControl::setSettings(const QString& settings)
{
    // The serial port's rules decide what a settings text is, network or not.
    if (!serial_.setSettings(settings))
        return false;
    network_.setSettings(settings);
    return true;
}

bool PortControl::setInputMode(int mode)
{
    return SetOnBoth([mode](SerialControl& c) { return c.setInputMode(mode); });
}

bool PortControl::setInputLen(int length)
{
    return SetOnBoth([length](SerialControl& c) { return c.setInputLen(length); });
}

bool PortControl::setSThreshold(int threshold)
{
    return SetOnBoth([threshold](SerialControl& c) { return c.setSThreshold(threshold); });
}

bool PortControl::setRThreshold(int threshold)
{
    return SetOnBoth([threshold](SerialControl& c) { return c.setRThreshold(threshold); });
}

bool PortControl::setPortOpen(bool open)
{
    if (!open)
        return Active().setPortOpen(false);
    if (Active().PortOpen())
        return false;
    // Switched only while the active control is closed. An entry without an address still selects
    // the network control, whose open then fails.
    active_ = portMap_.NetworkEntryOf(Active().CommPort()) ? static_cast<SerialControl*>(&network_)
                                                           : &serial_;
    return Active().setPortOpen(true);
}

QString PortControl::WithLineNote(int number, const QString& described) const
{
    const QString note = network_.LineNote(number);
    return note.isEmpty() ? described : described + QStringLiteral("\n最近一次：") + note;
}

int PortControl::OutBufferCount() const
{
    // Frames the network control is holding back are not counted.
    return OnNetwork() ? 0 : serial_.OutBufferCount();
}

}  // namespace qz
