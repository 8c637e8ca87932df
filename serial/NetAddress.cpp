/*
 * Turns the text of a network line into framing, host and port, and back. Parsing narrows one view
 * step by step: blanks, scheme, host, then the port behind the last part's colon. The first rule
 * broken ends it with a message and no address, so a caller never gets a half-filled one.
 */
#include "serial/NetAddress.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace qz {

namespace {

struct Scheme {
    std::string_view prefix;
    NetFraming framing;
};
// Matched from the start of the text and by exact case, so neither prefix can be taken for the
// other.
constexpr std::array<Scheme, 2> kSchemes = {{{"rtu+tcp://", NetFraming::RtuOverTcp},
                                              {"tcp://", NetFraming::ModbusTcp}}};

NetAddressParse Refuse(const char* problem) { return {std::nullopt, problem}; }

// A host name: labels of letters, digits and hyphens (underscores too, as
// some plants name them), dot-separated.
bool IsHostName(std::string_view host)
{
    // An IPv4 address also passes through here, as labels made of digits. A colon never passes,
    // which FormatNetAddress relies on.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    char previous = '.';
    for (const char c : host) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_' && c != '.')
            return false;
        if (c == '.' && previous == '.')
            return false;
        previous = c;
    }
    return true;
}

}  // namespace

NetAddressParse ParseNetAddress(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);

    NetAddress address;
    bool schemeFound = false;
    for (const Scheme& scheme : kSchemes) {
        if (text.starts_with(scheme.prefix)) {
            address.framing = scheme.framing;
            text.remove_prefix(scheme.prefix.size());
            schemeFound = true;
            break;
        }
    }
    if (!schemeFound)
        return Refuse("网络地址须以 rtu+tcp:// 或 tcp:// 开头");

    std::string_view host;
    std::string_view rest;
    if (text.starts_with('[')) {
        // For [::1]:502 the bracket closes at index 4, so host is ::1 and rest is :502.
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return Refuse("网络地址的 IPv6 地址缺少“]”");
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        in6_addr bytes{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &bytes) != 1)
            return Refuse("网络地址的 IPv6 地址无效");
    } else {
        // Split at the last colon: an IPv6 address without brackets leaves colons in host, and
        // IsHostName refuses it.
        const auto colon = text.rfind(':');
        host = colon == std::string_view::npos ? text : text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        if (host.empty())
            return Refuse("网络地址缺少主机名");
        if (!IsHostName(host))
            return Refuse("网络地址的主机名无效（IPv6 地址请写在 [ ] 中）");
    }
    if (host.empty())
        return Refuse("网络地址缺少主机名");
    if (rest.empty() || rest == ":")
        return Refuse("网络地址缺少端口号");
    if (rest.front() != ':')
        return Refuse("网络地址的主机名后须为“:端口号”");
    const std::string_view digits = rest.substr(1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is no digit, so 502x is caught by `end`; 70000
    // parses but fails the range.
    if (error != std::errc{} || end != digits.data() + digits.size() || port < 1 || port > 65535)
        return Refuse("网络地址的端口号无效（1 到 65535）");
    address.host = std::string(host);
    address.port = static_cast<std::uint16_t>(port);
    return {address, {}};
}

std::string FormatNetAddress(const NetAddress& address)
{
    // Only an IPv6 host holds a colon; without its brackets the port could not be told from the
    // address.
    const bool v6 = address.host.find(':') != std::string::npos;
    std::string text = address.framing == NetFraming::ModbusTcp ? "tcp://" : "rtu+tcp://";
    text += v6 ? "[" + address.host + "]" : address.host;
    text += ":" + std::to_string(address.port);
    return text;
}

}  // namespace qz
