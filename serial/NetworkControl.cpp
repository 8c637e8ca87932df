#include "serial/NetworkControl.h"

#include "line/OpenLink.h"
#include "protocol/mbap.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qz {

namespace {

std::span<const std::uint8_t> BytesOf(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

// An address in numbers is taken at once; only a name is looked up.
bool Numeric(const std::string& host)
{
    in6_addr any{};
    return inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

int MsUntil(line::Clock::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - line::Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// A lookup off the event loop's thread: its result reaches the control
// through the loop, and never once the control stopped waiting for it.
struct NetworkControl::Lookup {
    std::mutex mutex;
    NetworkControl* owner = nullptr;

    void Abandon()
    {
        const std::lock_guard lock(mutex);
        owner = nullptr;
    }
};

NetworkControl::NetworkControl(AddressResolver resolver, QObject* parent)
    : BufferedControl(parent), resolver_(std::move(resolver))
{
    connectTimer_.setSingleShot(true);
    lateTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, &NetworkControl::OnConnectTimeout);
    lateTimer_.setTimerType(Qt::PreciseTimer);  // the silence is a few milliseconds
    connect(&lateTimer_, &QTimer::timeout, this, &NetworkControl::OnLateWaitOver);
}

NetworkControl::~NetworkControl()
{
    CloseLink();
}

bool NetworkControl::setCommPort(int number)
{
    // As on a serial port, the number cannot change under an open line.
    if (open_ || number < 1 || number > kMaxPortNumber)
        return false;
    commPort_ = number;
    return true;
}

bool NetworkControl::setSettings(const QString& settings)
{
    // Kept for the read-back; the server sets the rate of its own line.
    if (settings.trimmed().isEmpty())
        return false;
    settings_ = settings.trimmed();
    return true;
}

QString NetworkControl::OpenAddress() const
{
    return open_ && address_ ? QString::fromStdString(address_->Text()) : QString();
}

bool NetworkControl::setPortOpen(bool open)
{
    if (!open) {
        CloseLink();
        return true;
    }
    if (open_)
        return false;  // already open, as on a serial port
    const auto address = resolver_ ? resolver_(commPort_) : std::nullopt;
    if (!address || !address->IsNetwork())
        return false;

    address_ = address;
    open_ = true;
    EmptyInBuffer();
    pending_.clear();
    held_.reset();
    line::NetOptions options;
    options.connectTimeout = std::chrono::milliseconds(connectTimeoutMs_);
    link_ = line::MakeNetLink(*address, options);
    // The time covers the lookup and the connect, as the line layer's own
    // Connect does.
    connectTimer_.start(connectTimeoutMs_);
    const auto deadline = line::Clock::now() + options.connectTimeout;
    if (!Numeric(address->host)) {
        auto lookup = std::make_shared<Lookup>();
        lookup->owner = this;
        try {
            std::thread([lookup, host = address->host, port = address->port, deadline] {
                line::Resolved found = line::ResolveHost(host, port, deadline);
                const std::lock_guard lock(lookup->mutex);
                if (NetworkControl* owner = lookup->owner)
                    QMetaObject::invokeMethod(
                        owner,
                        [owner, lookup, found = std::move(found)] {
                            if (owner->lookup_ == lookup) {
                                owner->lookup_.reset();
                                owner->Connect(found);
                            }
                        },
                        Qt::QueuedConnection);
            }).detach();
            lookup_ = std::move(lookup);
            return true;
        } catch (const std::system_error&) {
            // No thread to be had: looked up here, within the connect's time.
        }
    }
    // An address that fails at once (no route, refused on the spot) fails
    // the open itself.
    inOpen_ = true;
    Connect(line::ResolveHost(address->host, address->port, deadline));
    inOpen_ = false;
    return open_;
}

void NetworkControl::Connect(const line::Resolved& resolved)
{
    if (open_ && link_)
        Step(link_->BeginConnect(resolved));
}

void NetworkControl::Step(line::TcpLink::Connecting step)
{
    using Connecting = line::TcpLink::Connecting;
    // A notifier never outlives its descriptor: the next attempt has its own.
    writable_.reset();
    switch (step) {
    case Connecting::Connected: OnConnected(); break;
    case Connecting::Pending:
        writable_ = std::make_unique<QSocketNotifier>(link_->PollFd(), QSocketNotifier::Write);
        connect(writable_.get(), &QSocketNotifier::activated, this, [this] { Step(link_->ContinueConnect()); });
        break;
    case Connecting::Failed:
        Note(link_->Describe());
        OnLost();
        break;
    }
}

void NetworkControl::OnConnectTimeout()
{
    if (!open_ || Connected())
        return;
    if (lookup_) {
        // The name server did not answer in time: told as the link tells it.
        lookup_->Abandon();
        lookup_.reset();
        line::Resolved late;
        late.code = EAI_AGAIN;
        late.timedOut = true;
        Step(link_->BeginConnect(late));
        return;
    }
    link_->GiveUpConnect();
    Step(line::TcpLink::Connecting::Failed);
}

void NetworkControl::OnConnected()
{
    connectTimer_.stop();
    note_.clear();  // what went wrong before is over
    readable_ = std::make_unique<QSocketNotifier>(link_->PollFd(), QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, &NetworkControl::OnReadable);
    for (const QByteArray& frame : std::exchange(pending_, {})) {
        Send(frame);
        if (!Connected())
            return;
    }
}

bool NetworkControl::setInBufferCount(int count)
{
    if (count != 0)
        return false;
    if (Connected()) {
        if (held_) {
            OnReadable();  // dropped, and counted in the late reply's wait
        } else if (!link_->DropReady()) {
            Note(link_->Describe());
            OnLost();
        }
    }
    EmptyInBuffer();
    return true;
}

bool NetworkControl::setOutBufferCount(int count)
{
    if (count != 0)
        return false;
    pending_.clear();
    held_.reset();
    lateWait_ = false;
    lateTimer_.stop();
    return true;
}

bool NetworkControl::Output(const QByteArray& bytes)
{
    if (!open_)
        return false;
    // A frame a module on a tty would not answer (a wrong checksum) has no
    // Modbus TCP form.
    if (address_->kind == line::LineAddress::Kind::ModbusTcp && !MbapRequest(BytesOf(bytes), 0))
        return false;
    if (!Connected()) {
        pending_.push_back(bytes);
        return true;
    }
    if (held_) {
        held_ = bytes;  // the newer request goes in its place; the held one never went out
        return true;
    }
    // Over RTU, a request whose reply did not come may still be answered:
    // the next one waits for that late reply, on the loop, and drops it;
    // and every request waits for the line's silence before it.
    const auto late = link_->BeginLateWait(BytesOf(bytes), line::Clock::now());
    lateWait_ = late.has_value();
    const auto until = std::max(late.value_or(line::Clock::time_point{}), link_->SilenceEndsAt());
    if (until > line::Clock::now()) {
        held_ = bytes;
        lateTimer_.start(MsUntil(until));
        return true;
    }
    Send(bytes);
    return open_;
}

void NetworkControl::Send(const QByteArray& frame)
{
    heardSinceSent_ = 0;
    if (!link_->Write(BytesOf(frame))) {
        Note(link_->Describe());
        OnLost();
    }
}

void NetworkControl::OnLateWaitOver()
{
    if (!held_ || !Connected())
        return;
    if (const auto silence = link_->SilenceEndsAt(); silence > line::Clock::now()) {
        lateTimer_.start(MsUntil(silence));  // bytes came: the silence starts again
        return;
    }
    if (std::exchange(lateWait_, false))
        link_->EndLateWait();
    Send(*std::exchange(held_, std::nullopt));
}

void NetworkControl::OnReadable()
{
    if (!open_ || !Connected())
        return;
    std::vector<std::uint8_t> came;
    const bool alive = link_->ReadReady(came);
    if (held_ && !came.empty()) {
        // No reply to the held request, which has not gone out: dropped.
        auto until = link_->SilenceEndsAt();
        if (lateWait_) {
            Note("已丢弃上一条请求迟到的应答（" + std::to_string(came.size()) + " 字节）");
            until = std::max(until, link_->LateBytesCame());
        }
        lateTimer_.start(MsUntil(until));
    } else if (!came.empty()) {
        Received(reinterpret_cast<const char*>(came.data()), qsizetype(came.size()));
        // The reply is whole once the threshold is met: nothing more is owed.
        heardSinceSent_ += qsizetype(came.size());
        if (heardSinceSent_ >= std::max(RThreshold(), 1))
            link_->ReplyTaken(true);
        if (const std::string other = link_->OtherFraming(); !other.empty())
            Note(other);
        else if (const std::string fault = link_->FramingFault(); !fault.empty())
            Note(fault);
        CheckThreshold();
    }
    if (!alive) {
        Note(link_->Describe());
        OnLost();
    }
}

void NetworkControl::Note(const std::string& text)
{
    // A server that took the connection and dropped it at once is most
    // likely busy with another client: said as the other programs say it.
    note_ = QString::fromStdString(link_ ? line::WithDropHint(*link_, text) : text);
    notedPort_ = commPort_;
}

void NetworkControl::OnLost()
{
    // A connection refused, not made in time, dropped, or a name that does
    // not resolve: the line is gone, as an unplugged adapter is. Inside the
    // open the open's result says it.
    if (!open_)
        return;
    CloseLink();
    if (!inOpen_)
        Post(kEventDeviceLost);
}

void NetworkControl::CloseLink()
{
    open_ = false;
    if (lookup_)
        lookup_->Abandon();
    lookup_.reset();
    connectTimer_.stop();
    lateTimer_.stop();
    // The notifiers go before the descriptor they watch.
    readable_.reset();
    writable_.reset();
    link_.reset();
    pending_.clear();
    held_.reset();
    lateWait_ = false;
    address_.reset();
    EmptyInBuffer();
}

}  // namespace qz
