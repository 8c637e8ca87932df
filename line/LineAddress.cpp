/*
 * Reads line names into their parts and writes them back. ParseLineAddress takes text without
 * "://" as a device path; from other text it strips a known scheme, hands the rest to
 * SplitHostPort and turns the fault it reports into a sentence. SplitHostPort cuts host from port,
 * checks both and fills hostPort only when everything holds. Text goes the other way and puts back
 * the brackets that splitting removed.
 */
#include "line/LineAddress.h"

#include <arpa/inet.h>

namespace qz::line {

namespace {

constexpr std::string_view kRtuScheme = "rtu+tcp://";
constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kBothSchemes = "（可用 rtu+tcp://主机:端口 或 tcp://主机:端口）";

bool ValidHostName(std::string_view host)
{
    // RFC 1123 labels: letters, digits and hyphens, dots between them.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    // Length of the label being read. Zero means its start, where a dot (the empty label in
    // "a..b") or a hyphen is refused; it also ensures that host[i - 1] below is read only after a
    // character.
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0 || host[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !(c == '-' && label > 0))
            return false;
        if (++label > 63)
            return false;
    }
    // The loop checks for a closing hyphen only at a dot, and the last label has none after it.
    return host.back() != '-';
}

bool AllDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

ParsedLine Bad(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

std::string LineAddress::Text() const
{
    if (kind == Kind::Device)
        return device;
    const std::string scheme(kind == Kind::RtuOverTcp ? kRtuScheme : kTcpScheme);
    // A host that passed SplitHostPort has a colon only if it is IPv6. Without brackets "::1" and
    // 502 would join to "::1:502", which the parser refuses.
    const bool v6 = host.find(':') != std::string::npos;
    return scheme + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string LineAddress::OtherScheme() const
{
    return std::string(kind == Kind::ModbusTcp ? kRtuScheme : kTcpScheme);
}

std::string LineAddress::OtherText() const
{
    LineAddress other = *this;
    other.kind = kind == Kind::ModbusTcp ? Kind::RtuOverTcp : Kind::ModbusTcp;
    return other.Text();
}

bool LooksLikeNetwork(std::string_view text) { return text.find("://") != std::string_view::npos; }

// The host is judged before the port, and the first fault ends the parse. The host and port views
// point into `text` and last only as long as its characters; hostPort owns its copy of the host.
SplitHost SplitHostPort(std::string_view text, int lowestPort)
{
    SplitHost r;
    const auto fail = [&r](SplitHost::Fault fault) {
        r.fault = fault;
        return r;
    };
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return fail(SplitHost::Fault::NoClosingBracket);
        r.host = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return fail(SplitHost::Fault::NoColonAfterBracket);
        hasPort = !after.empty();
        r.port = hasPort ? after.substr(1) : std::string_view();
        if (r.host.empty())
            return fail(SplitHost::Fault::NoHost);
        // A link-local address may name its interface: fe80::1%eth0.
        const auto percent = r.host.find('%');
        // inet_pton knows no interface suffix and needs a terminated string, so "fe80::1%eth0" is
        // tested as a copy of "fe80::1", and "eth0" by the host name rules. The host in the result
        // keeps the suffix.
        const std::string bare(r.host.substr(0, percent));
        const bool scopeGood = percent == std::string_view::npos ||
                               (percent + 1 < r.host.size() && ValidHostName(r.host.substr(percent + 1)));
        in6_addr v6{};
        if (!scopeGood || inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
            return fail(SplitHost::Fault::BadIPv6);
    } else {
        // Two different colons mean a bare IPv6 address, where the port cannot be told from the
        // last group: "::1:502" could be either.
        const auto colon = text.rfind(':');
        if (colon != std::string_view::npos && text.find(':') != colon)
            return fail(SplitHost::Fault::Unbracketed);
        hasPort = colon != std::string_view::npos;
        r.host = text.substr(0, hasPort ? colon : text.size());
        r.port = hasPort ? text.substr(colon + 1) : std::string_view();
        if (r.host.empty())
            return fail(SplitHost::Fault::NoHost);
        // Digits and dots alone are an IPv4 address, or nothing.
        const bool dotted = r.host.find_first_not_of("0123456789.") == std::string_view::npos;
        in_addr v4{};
        if (dotted ? inet_pton(AF_INET, std::string(r.host).c_str(), &v4) != 1 : !ValidHostName(r.host))
            return fail(SplitHost::Fault::BadHost);
    }
    // "host" and "host:" are the same fault.
    if (!hasPort || r.port.empty())
        return fail(SplitHost::Fault::NoPort);
    // The order matters: stol throws on text that is no number, so digits are checked first, and
    // five of them at most keep it from overflowing. "00502" passes as 502, while "000502" is
    // refused for its length.
    if (!AllDigits(r.port) || r.port.size() > 5 || std::stol(std::string(r.port)) < lowestPort ||
        std::stol(std::string(r.port)) > 65535)
        return fail(SplitHost::Fault::BadPort);
    r.hostPort = HostPort{std::string(r.host), static_cast<std::uint16_t>(std::stol(std::string(r.port)))};
    return r;
}

std::optional<HostPort> ParseHostPort(std::string_view text, int lowestPort)
{
    return SplitHostPort(text, lowestPort).hostPort;
}

ParsedLine ParseLineAddress(std::string_view text)
{
    if (!LooksLikeNetwork(text)) {
        if (text.empty())
            return Bad("线路名称为空");
        LineAddress device;
        device.device = std::string(text);
        return {device, {}};
    }
    const std::string given(text);
    LineAddress a;
    std::string_view rest;
    if (text.rfind(kRtuScheme, 0) == 0) {
        a.kind = LineAddress::Kind::RtuOverTcp;
        rest = text.substr(kRtuScheme.size());
    } else if (text.rfind(kTcpScheme, 0) == 0) {
        a.kind = LineAddress::Kind::ModbusTcp;
        rest = text.substr(kTcpScheme.size());
    } else {
        return Bad("不支持的线路类型：" + given + std::string(kBothSchemes));
    }
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.empty())
        return Bad("网络地址缺少主机和端口：" + given + std::string(kBothSchemes));
    const SplitHost split = SplitHostPort(rest);
    const std::string host(split.host);
    switch (split.fault) {
    case SplitHost::Fault::None: break;
    case SplitHost::Fault::NoClosingBracket: return Bad("网络地址的 IPv6 地址缺少 “]”：" + given);
    case SplitHost::Fault::NoColonAfterBracket: return Bad("网络地址的 “]” 后应为 “:端口”：" + given);
    case SplitHost::Fault::NoHost: return Bad("网络地址缺少主机：" + given);
    case SplitHost::Fault::BadIPv6: return Bad("网络地址的 IPv6 地址有误：" + host + "（" + given + "）");
    case SplitHost::Fault::Unbracketed: return Bad("IPv6 地址应写在方括号中，如 tcp://[::1]:502：" + given);
    case SplitHost::Fault::BadHost: return Bad("网络地址的主机有误：" + host + "（" + given + "）");
    case SplitHost::Fault::NoPort: return Bad("网络地址缺少端口：" + given + "（如 " + given + ":502）");
    case SplitHost::Fault::BadPort:
        return Bad("网络地址的端口有误：应为 1 到 65535 之间的整数：" + std::string(split.port) + "（" + given + "）");
    }
    // hostPort is set here: each fault has returned above, and Fault::None comes only with a
    // filled hostPort.
    a.host = split.hostPort->host;
    a.port = split.hostPort->port;
    return {a, {}};
}

}  // namespace qz::line
