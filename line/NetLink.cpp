#include "line/NetLink.h"

#include "line/ErrnoText.h"
#include "line/Io.h"
#include "line/Poll.h"
#include "line/Resolve.h"
#include "protocol/frames.h"
#include "protocol/replycheck.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qz::line {

namespace {

constexpr std::size_t kHeardKept = 512;  // enough to tell a framing by
// After a late reply's first bytes: longer than its pieces are apart.
constexpr auto kLateQuiet = std::chrono::milliseconds(50);
// A module answers a request to this address from its own.
constexpr std::uint8_t kFixedAddress = 0xFA;
// How many of our transactions back a reply counts as a late one.
constexpr std::uint16_t kLateTransactions = 64;

// A connect's or a connection's failure in the operator's words.
std::string SocketText(int error) { return ErrorText(error, false, ErrnoContext::Network); }

}  // namespace

TcpLink::TcpLink(LineAddress address, NetOptions options) : address_(std::move(address)), options_(options) {}

bool TcpLink::Connect()
{
    Close();
    said_.clear();
    error_ = 0;
    // The lookup shares the connect's time: a name server that never
    // answers costs no more than a server that never accepts.
    const auto deadline = Clock::now() + options_.connectTimeout;
    Connecting step = BeginConnect(ResolveHost(address_.host, address_.port, deadline, options_.stop));
    while (step == Connecting::Pending) {
        pollfd pfd{attempt_.Get(), POLLOUT, 0};
        switch (PollUntil(pfd, deadline, options_.stop)) {
        case Polled::Deadline: GiveUpConnect(ETIMEDOUT); return false;  // the time is spent on this one
        case Polled::Interrupted: GiveUpConnect(EINTR); return false;
        case Polled::Failed: GiveUpConnect(errno); return false;
        case Polled::Woken: continue;
        case Polled::Ready: step = ContinueConnect(); break;
        }
    }
    if (step == Connecting::Failed)
        return false;
    // Bytes the server sends right after the connect (a banner, a greeting)
    // are no reply: the delay's wait drops them.
    if (options_.connectDelay.count() > 0) {
        const auto until = Clock::now() + options_.connectDelay;
        std::uint8_t buffer[256];
        for (;;) {
            std::size_t got = 0;
            const Got r = ReadSocket(buffer, got, until, options_.stop);
            if (r == Got::Deadline)
                break;
            if (r != Got::Bytes)
                return false;
        }
    }
    return DrainSocket();
}

TcpLink::Connecting TcpLink::BeginConnect(const Resolved& resolved)
{
    Close();
    said_.clear();
    error_ = 0;
    if (!resolved.found) {
        error_ = resolved.code == EAI_SYSTEM ? resolved.error : resolved.timedOut ? ETIMEDOUT : EHOSTUNREACH;
        said_ =
            "无法连接 " + address_.Text() + "：" + ResolveFailureText(address_.host, resolved, options_.connectTimeout);
        return Connecting::Failed;
    }
    found_ = resolved.found;
    next_ = found_.get();
    attemptError_ = ETIMEDOUT;
    return TryNext();
}

TcpLink::Connecting TcpLink::TryNext()
{
    while (next_) {
        const addrinfo* a = std::exchange(next_, next_->ai_next);
        UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            attemptError_ = errno;
            continue;
        }
        const int one = 1;
        setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int error = connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == 0)
            return Established(std::move(fd));
        if (error == EINPROGRESS) {
            attempt_ = std::move(fd);
            return Connecting::Pending;
        }
        attemptError_ = error;
    }
    return Unconnected(attemptError_);
}

TcpLink::Connecting TcpLink::ContinueConnect()
{
    if (!attempt_)
        return fd_ ? Connecting::Connected : Connecting::Failed;
    pollfd pfd{attempt_.Get(), POLLOUT, 0};
    if (poll(&pfd, 1, 0) == 0)
        return Connecting::Pending;  // woken early: the attempt goes on
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(attempt_.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    UniqueFd fd = std::move(attempt_);
    if (error == 0)
        return Established(std::move(fd));
    attemptError_ = error;
    return TryNext();
}

void TcpLink::GiveUpConnect(int error)
{
    attempt_.Reset();
    next_ = nullptr;
    Unconnected(error);
}

TcpLink::Connecting TcpLink::Established(UniqueFd fd)
{
    fd_ = std::move(fd);
    found_.reset();
    next_ = nullptr;
    lost_.clear();
    ++connections_;
    answered_ = false;
    droppedUnanswered_ = false;
    NewConnection();
    Forget();
    return Connecting::Connected;
}

TcpLink::Connecting TcpLink::Unconnected(int error)
{
    found_.reset();
    error_ = error;
    // A connection lost and not made again at once: both are said.
    said_ = (lost_.empty() ? std::string() : lost_ + "；") + "无法连接 " + address_.Text() + "：" +
            (error == ETIMEDOUT ? "连接超时（" + std::to_string(options_.connectTimeout.count()) + " 毫秒内无响应）"
                                : SocketText(error));
    return Connecting::Failed;
}

void TcpLink::Close()
{
    fd_.Reset();
    attempt_.Reset();
}

bool TcpLink::Lost(int error, const std::string& why)
{
    error_ = error;
    droppedUnanswered_ = !answered_;
    said_ = lost_ = "连接断开：" + address_.Text() + "：" + why;
    Close();
    return false;
}

bool TcpLink::EnsureConnected() { return fd_ || Connect(); }

bool TcpLink::ReadReady(std::vector<std::uint8_t>& out)
{
    if (!fd_) {
        error_ = ENOTCONN;
        return false;
    }
    return ReadHeld(&out);
}

bool TcpLink::ReadHeld(std::vector<std::uint8_t>* out)
{
    std::uint8_t buffer[512];
    for (std::size_t drained = 0; drained < kDrainMost;) {
        if (options_.stop && *options_.stop) {
            error_ = EINTR;
            return false;
        }
        const ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
            Heard(std::span(buffer, static_cast<std::size_t>(n)), out);
            continue;
        }
        const int error = n < 0 ? errno : ECONNRESET;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return true;
        return Lost(error, n < 0 ? SocketText(error) : "服务器关闭了连接");
    }
    return true;
}

bool TcpLink::Discard() { return EnsureConnected() && DropReady(); }

bool TcpLink::DropReady()
{
    // Read through the framing first, so that a late reply half in keeps
    // its place in the stream and its rest is known for what it is.
    if (!DrainSocket())
        return false;
    Forget();
    return true;
}

bool TcpLink::Write(std::span<const std::uint8_t> frame)
{
    if (!EnsureConnected())
        return false;
    const std::span<const std::uint8_t> bytes = Frame(frame);
    // A connection the server closed is a lost line.
    if (const IoResult sent = SendAll(fd_.Get(), bytes); !sent.ok())
        return Lost(sent.error, SocketText(sent.error));
    return true;
}

Link::Got TcpLink::ReadSocket(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                              StopFlag stop)
{
    got = 0;
    if (!fd_) {
        error_ = ENOTCONN;
        return Got::Lost;
    }
    pollfd pfd{fd_.Get(), POLLIN, 0};
    switch (PollUntil(pfd, deadline, stop)) {
    case Polled::Deadline: return Got::Deadline;
    case Polled::Interrupted: return Got::Interrupted;
    case Polled::Woken: return Got::Bytes;
    case Polled::Failed: Lost(errno, SocketText(errno)); return Got::Lost;
    case Polled::Ready: break;
    }
    const ssize_t n = recv(fd_.Get(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        // A device server that sends a reply byte by byte under Nagle's rule
        // waits for our acknowledgement before each next byte: acknowledged
        // at once, not after the kernel's delayed-ACK time (up to 40 ms).
        const int one = 1;
        setsockopt(fd_.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        return Got::Bytes;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return Got::Bytes;
    Lost(n < 0 ? errno : ECONNRESET, n < 0 ? SocketText(errno) : "服务器关闭了连接");
    return Got::Lost;
}

Link::Got TcpLink::Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                           StopFlag stop)
{
    return Unframe(into, got, deadline, stop);
}

// ------------------------------------------------------------ RTU over TCP

std::span<const std::uint8_t> RtuTcpLink::Frame(std::span<const std::uint8_t> frame) { return frame; }

Link::Got RtuTcpLink::Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                              StopFlag stop)
{
    return ReadSocket(into, got, deadline, stop);
}

void RtuTcpLink::Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* out)
{
    gap_.Heard(Clock::now());  // the line's last bytes, whether shown or dropped
    if (!out)
        return;  // dropped as they are
    Note(bytes);
    out->insert(out->end(), bytes.begin(), bytes.end());
}

void RtuTcpLink::Note(std::span<const std::uint8_t> bytes)
{
    if (heardSince_.size() < kHeardKept)
        heardSince_.insert(heardSince_.end(), bytes.begin(),
                           bytes.begin() +
                               static_cast<std::ptrdiff_t>(std::min(bytes.size(), kHeardKept - heardSince_.size())));
}

bool RtuTcpLink::OwesSameKind(std::span<const std::uint8_t> frame) const
{
    return unanswered_ && frame.size() >= 2 && request_.size() >= 2 && frame[1] == request_[1] &&
           (frame[0] == request_[0] || frame[0] == kFixedAddress || request_[0] == kFixedAddress);
}

std::optional<Clock::time_point> RtuTcpLink::BeginLateWait(std::span<const std::uint8_t> next,
                                                           Clock::time_point givenUpAt)
{
    // Write's wait, for a caller that waits on its own loop: the reply was
    // given up at `givenUpAt` at the latest.
    if (!OwesSameKind(next))
        return std::nullopt;  // Write sends it at once
    givenUpAt_ = std::max(givenUpAt_, givenUpAt);
    lateWindow_ = std::max(lateWindow_, givenUpAt_ - sentAt_);
    lateLatest_ = lateUntil_ = givenUpAt_ + lateWindow_;
    return lateUntil_;
}

Clock::time_point RtuTcpLink::SilenceEndsAt()
{
    gap_.Set(options_.baud, options_.frameGap);
    return gap_.ReadyAt();
}

Clock::time_point RtuTcpLink::LateBytesCame()
{
    lateUntil_ = std::min(lateLatest_, Clock::now() + kLateQuiet);
    return lateUntil_;
}

bool RtuTcpLink::AwaitLate(std::span<const std::uint8_t> frame)
{
    const bool sameKind = OwesSameKind(frame);
    unanswered_ = false;
    if (!sameKind)
        return true;
    if (!EnsureConnected())
        return false;
    const auto latest = givenUpAt_ + lateWindow_;
    auto until = latest;
    std::uint8_t buffer[512];
    for (;;) {
        std::size_t got = 0;
        const Got r = ReadSocket(buffer, got, until, options_.stop);
        if (r == Got::Deadline)
            return true;
        if (r == Got::Interrupted)
            return false;
        if (r == Got::Lost)
            return false;
        if (got > 0) {
            gap_.Heard(Clock::now());  // the late reply's bytes are the line's last
            until = std::min(latest, Clock::now() + kLateQuiet);
        }
    }
}

bool RtuTcpLink::Write(std::span<const std::uint8_t> frame)
{
    if (!AwaitLate(frame))
        return false;
    request_.assign(frame.begin(), frame.end());
    heardSince_.clear();
    if (fd_ && Clock::now() < SilenceEndsAt()) {
        if (const int lost = gap_.Keep(fd_.Get(), options_.stop); lost != 0)
            return Lost(lost, lost == ECONNRESET ? "服务器关闭了连接" : SocketText(lost));
    }
    writtenAt_ = Clock::now();
    if (!TcpLink::Write(frame))
        return false;
    gap_.Saw(Clock::now());
    unanswered_ = true;
    sentAt_ = Clock::now();
    givenUpAt_ = sentAt_;
    return true;
}

void RtuTcpLink::ReplyTaken(bool nothingFollowed)
{
    unanswered_ = false;
    lateWindow_ = {};
    TcpLink::ReplyTaken(nothingFollowed);
}

Link::Got RtuTcpLink::Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                              StopFlag stop)
{
    givenUpAt_ = std::max(givenUpAt_, deadline);
    lateWindow_ = std::max(lateWindow_, givenUpAt_ - sentAt_);
    const Got r = TcpLink::Receive(into, got, deadline, stop);
    if (got > 0)
        gap_.Heard(Clock::now());
    Note(into.first(got));
    return r;
}

std::string RtuTcpLink::OtherFraming() const
{
    // An MBAP server reads the RTU frame's first two bytes as a transaction
    // id and sends them back at the head of its own header, and its byte 6
    // as the unit identifier. One header's worth is not enough: our own
    // request, echoed by the line, reads as one, so the bytes heard must be
    // one whole frame by its length, with that unit identifier and a PDU,
    // and not the request again.
    const auto& b = heardSince_;
    if (request_.size() < kMbapHeaderLength || b.size() < kMbapHeaderLength + 1 || b[0] != request_[0] ||
        b[1] != request_[1] || b[2] != 0 || b[3] != 0 || b[6] != request_[6])
        return {};
    const std::size_t length = static_cast<std::size_t>(b[4] << 8 | b[5]);
    if (length < 2 || 6 + length != b.size())
        return {};
    if (b.size() >= request_.size() && std::equal(request_.begin(), request_.end(), b.begin()))
        return {};  // the echo of the request
    return "服务器按 Modbus TCP 应答，请使用 " + address_.OtherText();
}

// -------------------------------------------------------------- Modbus TCP

std::span<const std::uint8_t> MbapLink::Frame(std::span<const std::uint8_t> frame)
{
    ++transaction_;
    if (!forgotten_)
        Forget();  // a Write without its Discard
    forgotten_ = false;
    // The request's head tells its reply's function and length.
    requestSize_ = std::min(frame.size(), request_.size());
    if (requestSize_ == request_.size())
        std::copy_n(frame.begin(), request_.size(), request_.begin());  // a fixed size: no library call
    else
        std::copy_n(frame.begin(), requestSize_, request_.begin());
    const std::size_t length = MbapFrameLength(frame.size());
    if (out_.size() < length)
        out_.resize(length);  // the room is kept
    WriteMbapFrame(transaction_, frame, out_.data());
    return std::span(out_).first(length);
}

void MbapLink::Forget()
{
    // A late reply half in keeps its place in the stream: when the rest
    // comes it is read as the stale reply it is, and dropped whole.
    in_.Resume();
    readySize_ = handed_ = 0;
    handedWhole_ = false;
    forgotten_ = true;
    replied_ = misfit_ = otherCame_ = false;
    fault_.clear();
    misfitRtu_.clear();
    foreign_.clear();
}

void MbapLink::Take(std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu)
{
    if (transaction != transaction_ || replied_) {
        // A late reply to a request given up, or a frame after the reply:
        // either is no reply to this request.
        ++staleDropped_;
        if (transaction != transaction_) {
            otherTransaction_ = transaction;
            otherCame_ = true;
            lastStale_.clear();
            AppendRtuForm(unitAndPdu, lastStale_);
        }
        return;
    }
    replied_ = true;
    const std::span<const std::uint8_t> pdu = unitAndPdu.subspan(1);
    switch (MatchRequest(Request(), pdu)) {
    case WireMatch::Ours: readySize_ = WriteRtuForm(unitAndPdu, ready_.data()); return;
    case WireMatch::OtherFunction:
        fault_ = "MBAP 应答的功能码不符：应为 " + FormatHex(Request()[1]) + "，收到 " + FormatHex(pdu[0]);
        break;
    case WireMatch::OtherLength: {
        const auto should = ReplyPduLength(Request(), pdu[0]);
        fault_ = "MBAP 应答长度错误：长度字段 " + std::to_string(unitAndPdu.size());
        if (should)
            fault_ += "，功能码 " + FormatHex(pdu[0]) + " 的应答应为 " + std::to_string(*should + 1);
        break;
    }
    }
    fault_ += "（应答：" + Hex(unitAndPdu) + "）";
    misfit_ = true;
    AppendRtuForm(unitAndPdu, misfitRtu_);  // shown by a caller that shows what came (ReadReady)
}

void MbapLink::Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* out)
{
    if (!out) {
        Parse(bytes);  // read in step, and dropped
        return;
    }
    // What was no MBAP comes after the replies before it, as on the wire.
    std::vector<std::uint8_t> asCame;
    Parse(bytes, &asCame);
    out->insert(out->end(), ready_.begin() + static_cast<std::ptrdiff_t>(handed_),
                ready_.begin() + static_cast<std::ptrdiff_t>(readySize_));
    handed_ = readySize_;
    out->insert(out->end(), misfitRtu_.begin(), misfitRtu_.end());
    misfitRtu_.clear();
    out->insert(out->end(), asCame.begin(), asCame.end());
}

void MbapLink::Parse(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* asCame)
{
    forgotten_ = false;  // what it reads is the framing's to forget again
    const bool wasBroken = in_.Broken();
    std::vector<std::uint8_t> notMbap;
    in_.Feed(
        bytes, [this](std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu) { Take(transaction, unitAndPdu); },
        &notMbap);
    if (in_.Broken() && !wasBroken && notMbap.size() >= kMbapHeaderLength - 1 && fault_.empty()) {
        const unsigned protocol = static_cast<unsigned>(notMbap[2] << 8 | notMbap[3]);
        const unsigned length = static_cast<unsigned>(notMbap[4] << 8 | notMbap[5]);
        fault_ = protocol != 0 ? "MBAP 协议标识错误：应为 0，收到 " + std::to_string(protocol)
                               : "MBAP 长度字段错误：收到 " + std::to_string(length);
        fault_ += "（收到：" + Hex(std::span(notMbap).first(kMbapHeaderLength - 1)) + "）";
    }
    if (notMbap.empty())
        return;  // all of it MBAP: the usual case
    // What was no MBAP frame cannot be read in step: it is kept to tell the
    // framing by, and dropped.
    const std::size_t room = kHeardKept - std::min(kHeardKept, foreign_.size());
    foreign_.insert(foreign_.end(), notMbap.begin(),
                    notMbap.begin() + static_cast<std::ptrdiff_t>(std::min(room, notMbap.size())));
    if (asCame)
        asCame->insert(asCame->end(), notMbap.begin(), notMbap.end());
}

Link::Got MbapLink::Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                            StopFlag stop)
{
    got = 0;
    handedWhole_ = false;
    if (handed_ == readySize_) {
        // The one frame with this transaction came and was no reply to it:
        // nothing else will come for it, so the wait ends.
        if (misfit_ || (replied_ && readySize_ > 0))
            return Got::Deadline;
        std::uint8_t buffer[512];
        std::size_t read = 0;
        const Got r = ReadSocket(buffer, read, deadline, stop);
        if (r != Got::Bytes)
            return r;
        Parse(std::span(buffer, read));
    }
    got = std::min(into.size(), readySize_ - handed_);
    handedWhole_ = handed_ == 0 && got > 0 && got == readySize_;
    std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(handed_), got, into.begin());
    handed_ += got;
    return Got::Bytes;
}

std::string MbapLink::FramingFault() const
{
    if (!fault_.empty())
        return fault_;
    // One of our own earlier transactions is a late reply, no fault; any
    // other number is the server's.
    const auto behind = static_cast<std::uint16_t>(transaction_ - otherTransaction_);
    if (!replied_ && otherCame_ && (behind == 0 || behind > kLateTransactions))
        return "MBAP 事务号错误：应为 " + std::to_string(transaction_) + "，收到 " + std::to_string(otherTransaction_);
    return {};
}

std::string MbapLink::OtherFraming() const
{
    // An RTU reply: the address, the function, and a checksum that fits.
    std::vector<std::uint8_t> heard = foreign_;
    heard.insert(heard.end(), in_.Partial().begin(), in_.Partial().end());
    for (std::size_t length = 5; length <= heard.size(); ++length) {
        if (CrcMatches(std::span(heard).first(length)))
            return "服务器按 RTU 应答，请使用 " + address_.OtherText();
    }
    return {};
}

std::unique_ptr<TcpLink> MakeNetLink(const LineAddress& address, NetOptions options)
{
    if (address.kind == LineAddress::Kind::ModbusTcp)
        return std::make_unique<MbapLink>(address, options);
    return std::make_unique<RtuTcpLink>(address, options);
}

}  // namespace qz::line
