/*
 * Turns the command line and the INI-like file into one checked Config, or into a single error
 * text. ParseCommandLine collects the options first, then reads the file unless --port is given
 * without --config, appends the --port line, applies the other options over the file's values and
 * checks the whole last. File keys and options end in the same two setters, SetLineKey and
 * SetGlobalKey, so a value meets the same rules from either side. The key tables decide which keys
 * a section has and supply the hint for a refused value. The first error ends the work, and no
 * Config is handed out then.
 */
#include "tools/monitor/Config.h"

#include "line/ErrnoText.h"
#include "line/LineAddress.h"
#include "protocol/commands.h"
#include "protocol/numbers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace qz::monitor {

namespace {

std::string_view Trim(std::string_view s)
{
    // The \r is in the set because getline leaves it at the end of each line of a CR LF file.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    // Cannot be npos, since a character outside the set was found above. For " a b " first is 1
    // and last is 3, which gives "a b".
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Names that go into MQTT topics and Prometheus labels as they are.
bool IsPlainName(std::string_view name)
{
    // Spells out the ASCII ranges, so the locale plays no part. An empty name is refused, and so
    // are '/', '+' and '#', which have a meaning of their own in MQTT topics.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == ':';
    });
}

// Names go into topics and ids: a bound that every broker and Home
// Assistant takes.
constexpr std::size_t kLongestName = 64;

// A UTF-8 byte order mark, as some editors write at a file's start.
std::string_view WithoutBom(std::string_view text)
{
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// The id of a name in MQTT discovery, where ., : and _ are one.
std::string IdOfName(std::string name)
{
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '.' || c == ':'; }, '_');
    return name;
}

// Each key and what a good value is.
const std::map<std::string, std::string, std::less<>> kLineKeys = {
    {"port", "应为串口设备路径，或 rtu+tcp://主机:端口、tcp://主机:端口"},
    {"baud", "应为模块的速率之一：4800、9600、14400、19200"},
    {"addresses", "应为 A-B 或 A,B,…，地址 1 到 255"},
    {"interval", "应为 0 到 3600000 之间的整数（毫秒）"},
    {"timeout", "应为 1 到 60000 之间的整数（毫秒）"},
    {"connect_timeout", "应为 1 到 600000 之间的整数（毫秒）"},
    {"connect_delay", "应为 0 到 60000 之间的整数（毫秒）"},
    {"offline_after", "应为 1 到 1000 之间的整数（次）"},
    {"offline_retry", "应为 1 到 86400 之间的整数（秒）"},
    {"gateway", "应为 主机:端口，如 127.0.0.1:1502 或 [::1]:1502"},
    {"gateway_clients", "应为 1 到 256 之间的整数"},
    {"gateway_idle", "应为 1 到 86400 之间的整数（秒）"},
    {"frame_gap", "应为 0 到 1000 之间的整数（毫秒）"},
};
// A key listed here but without a branch in SetGlobalKey would be accepted and have no effect, so
// the two change together.
const std::map<std::string, std::string, std::less<>> kMetricsKeys = {
    {"listen", "应为 主机:端口，如 127.0.0.1:9731 或 [::1]:9731"},
    {"textfile", "应为文件夹路径"},
};
// The ranges in these texts repeat the bounds passed to WholeNumber in SetGlobalKey; a change to
// one needs the other.
const std::map<std::string, std::string, std::less<>> kMqttKeys = {
    {"url", "应为 mqtt://主机[:端口] 或 mqtts://主机[:端口]"},
    {"user", "应为用户名"},
    {"password", "应为密码"},
    {"password_file", "应为只含密码的文件的路径"},
    {"ca_file", "应为 CA 证书文件的路径"},
    {"keepalive", "应为 5 到 3600 之间的整数（秒）"},
    {"prefix", "应为主题前缀，只含字母、数字、-、_、.、:"},
    {"discovery_prefix", "应为主题前缀，只含字母、数字、-、_、.、:"},
    {"name", "应为名称，只含字母、数字、-、_、.、:"},
    {"queue", "应为 1 到 1000000 之间的整数（条）"},
};

// What is wrong with a line's port, or nothing.
std::string PortRefusal(std::string_view port)
{
    // Gives a more exact reason than the hint in kLineKeys where it can. "COM3" is caught as three
    // letters followed by digits only, while "COM" alone or "comport" goes on as a path.
    if (port.empty())
        return kLineKeys.at("port");
    // The window's port numbers live in its settings folder, not the service's.
    if (port.size() > 3 && (port.substr(0, 3) == "COM" || port.substr(0, 3) == "com") &&
        port.substr(3).find_first_not_of("0123456789") == std::string_view::npos)
        return "监视程序不使用端口号 " + std::string(port) + "：请写设备路径，如 /dev/ttyUSB0 或 /dev/serial/by-id/…";
    // Network addresses are parsed here just for the parser's own error text; the parsed address
    // is dropped, and SetLineKey parses again to keep it.
    if (line::LooksLikeNetwork(port)) {
        const line::ParsedLine parsed = line::ParseLineAddress(port);
        if (!parsed.address)
            return parsed.error;
    }
    return {};
}

// Checks one value and stores it; false when it is refused.
bool SetLineKey(LineConfig& line, std::string_view key, std::string_view value)
{
    // Most branches store through a comma expression after &&, so the assignment runs only once
    // the check has passed and a refused value leaves the default in place. The bounds must agree
    // with the texts in kLineKeys, which are what the user is shown.
    if (key == "port") {
        // Both forms are kept: the text for names, messages and the duplicate check, the parsed
        // address beside it. The text is stored even when parsing fails, which does no harm
        // because both callers give up the whole configuration on false.
        line::ParsedLine parsed = line::ParseLineAddress(value);
        line.port = std::string(value);
        return parsed.address && (line.address = std::move(*parsed.address), true);
    }
    if (key == "baud") {
        // The range only bounds the number; IsModuleRate then decides whether it is a rate the
        // modules have.
        const auto v = WholeNumber(value, 1, 4'000'000);
        return v && IsModuleRate(*v) && (line.baud = *v, true);
    }
    if (key == "addresses") {
        auto v = ParseAddressList(value, 1, 255);
        return v && (line.addresses = std::move(*v), true);
    }
    if (key == "interval") {
        const auto v = WholeNumber(value, 0, 3'600'000);
        return v && (line.intervalMs = *v, true);
    }
    if (key == "timeout") {
        const auto v = WholeNumber(value, 1, 60'000);
        return v && (line.timeoutMs = *v, true);
    }
    if (key == "connect_timeout") {
        const auto v = WholeNumber(value, 1, 600'000);
        return v && (line.connectTimeoutMs = *v, true);
    }
    if (key == "connect_delay") {
        const auto v = WholeNumber(value, 0, 60'000);
        return v && (line.connectDelayMs = *v, true);
    }
    if (key == "offline_after") {
        const auto v = WholeNumber(value, 1, 1000);
        return v && (line.offlineAfter = static_cast<int>(*v), true);
    }
    if (key == "offline_retry") {
        const auto v = WholeNumber(value, 1, 86'400);
        return v && (line.offlineRetryS = *v, true);
    }
    if (key == "gateway") {
        // Kept as text; the parse only tests the form. As with port, it is stored before the
        // check, and a false result discards the line.
        line.gateway = std::string(value);
        return ParseHostPort(value).has_value();
    }
    if (key == "gateway_clients") {
        const auto v = WholeNumber(value, 1, 256);
        return v && (line.gatewayClients = *v, true);
    }
    if (key == "gateway_idle") {
        const auto v = WholeNumber(value, 1, 86'400);
        return v && (line.gatewayIdleS = *v, true);
    }
    if (key == "frame_gap") {
        // A 0 given here is a set value and differs from leaving the key out, which keeps the
        // optional empty.
        const auto v = WholeNumber(value, 0, 1000);
        return v && (line.frameGapMs = *v, true);
    }
    // Reached only for a key without a branch above. Both callers let through only keys that
    // kLineKeys has, so a key added there needs a branch here or every value of it is refused.
    return false;
}

// Accepts the scheme, a host and an optional port, with one slash at the end allowed. User names,
// paths, queries and fragments are refused by their separators.
bool IsMqttUrl(std::string_view url)
{
    for (const std::string_view scheme : {"mqtt://", "mqtts://"}) {
        if (url.starts_with(scheme)) {
            std::string rest(url.substr(scheme.size()));
            if (!rest.empty() && rest.back() == '/')
                rest.pop_back();
            if (rest.empty() || rest.find_first_of("/@?#") != std::string::npos)
                return false;
            // A colon inside brackets belongs to an IPv6 address and not to a port, so "[::1]"
            // passes here while "[::1]:1883" ends in "3" and is parsed below.
            if (rest.find(':') == std::string::npos || (rest.front() == '[' && rest.back() == ']'))
                return true;  // the scheme's port
            return ParseHostPort(rest).has_value();
        }
    }
    return false;
}

// Where a value came from, for the message.
struct Place {
    // Also the file whose permissions are checked when a password stands in it, so it must be the
    // path that was really read.
    std::string file;
    int lineNumber = 0;  // 0: an option
    // Without the brackets: "line NAME", "metrics" or "mqtt". ReadFileInto also picks the key
    // table by it.
    std::string section;
};

std::string Where(const Place& p)
{
    // Options have no place in a file, so their errors start with the key itself, and
    // ParseCommandLine puts the option's name in front.
    if (p.lineNumber == 0)
        return {};
    return "配置文件 " + p.file + " 第 " + std::to_string(p.lineNumber) + " 行：[" + p.section + "] ";
}

std::string ReadFailure(int error) { return line::ErrorText(error, false, line::ErrnoContext::ReadFile); }

class RealFiles final : public FileReader {
public:
    std::optional<std::string> Read(const std::string& path, std::string& failure) const override
    {
        // A directory is turned away first, because opening one for reading can succeed on Linux
        // and would then pass for an empty file.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            failure = ReadFailure(EISDIR);
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // errno is taken right after the failed open, before another call can change it.
            failure = ReadFailure(errno);
            return std::nullopt;
        }
        // Copying an empty file sets only the failbit of text; str() still gives an empty string,
        // so an empty file counts as read and not as a failure.
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool WorldReadable(const std::string& path) const override
    {
        // stat follows symbolic links, so the mode of the target counts. A file that cannot be
        // examined gives false; whether it can be read at all is for Read to say.
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
    }
};

std::string HostName()
{
    // One byte is kept back from gethostname, which need not end a cut name with a zero; the
    // zeroed buffer then ends it. A host name with other characters than IsPlainName allows gives
    // way to the fixed one.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !IsPlainName(name))
        return "qz7731r-monitor";
    return name;
}

// The value of a [metrics] or [mqtt] key, checked; an error text or empty.
std::string SetGlobalKey(Config& c, std::string_view section, std::string_view key, std::string_view value,
                         const Place& place, const FileReader& files)
{
    // The key must be in the table passed, as find is used without a test. ParseCommandLine
    // searches the result for the words after the key to put the option's name in its place, so
    // this wording and that search must stay the same.
    const auto refused = [&](const std::map<std::string, std::string, std::less<>>& keys) {
        return Where(place) + std::string(key) + " 的值有误：" + keys.find(key)->second + "：" + std::string(value);
    };
    if (section == "metrics") {
        if (key == "listen") {
            // Only the form is checked; whether the address can be listened on shows when it is
            // used.
            if (!ParseHostPort(value))
                return refused(kMetricsKeys);
            c.metricsListen = std::string(value);
        } else if (key == "textfile") {
            if (value.empty())
                return refused(kMetricsKeys);
            c.textfileDir = std::string(value);
        }
        return {};
    }
    // Every section other than metrics is taken as mqtt; both callers pass only these two.
    MqttConfig& m = c.mqtt;
    if (key == "url") {
        if (!IsMqttUrl(value))
            return refused(kMqttKeys);
        m.url = std::string(value);
    } else if (key == "user") {
        m.user = std::string(value);
    } else if (key == "password") {
        // A password stays out of files that every account may read.
        if (files.WorldReadable(place.file))
            return Where(place) + "password：配置文件中有密码，但其他用户也能读取它：请执行 chmod o-r " + place.file +
                   "，或改用 password_file";
        // No option sets this key, so place.file is the configuration file whenever this is
        // reached.
        m.password = std::string(value);
    } else if (key == "password_file") {
        std::string failure;
        const std::string path(value);
        // A bare name is a systemd credential (LoadCredential=) where the
        // service has them.
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        // Example: with the value "mqtt-pw" and the variable set to /run/cred, /run/cred/mqtt-pw
        // is tried first and "mqtt-pw" itself only if that cannot be read. A value with a slash is
        // used as it stands.
        std::string found = path;
        if (credentials && path.find('/') == std::string::npos) {
            // The reason for a failed try is dropped, so the message below speaks of the path as
            // it was written.
            std::string ignored;
            if (files.Read(std::string(credentials) + "/" + path, ignored))
                found = std::string(credentials) + "/" + path;
        }
        const auto text = files.Read(found, failure);
        if (!text)
            return Where(place) + std::string(key) + "：无法读取密码文件 " + path + "：" + failure;
        if (files.WorldReadable(found))
            return Where(place) + std::string(key) + "：其他用户也能读取密码文件 " + path + "：请执行 chmod o-r " + path;
        // The first line, as an editor shows it: no byte order mark, no CR of a CR LF.
        const std::string_view content = WithoutBom(*text);
        // Without a newline find gives npos and the whole text is taken. Blanks are kept, unlike
        // in the configuration file: "pass \r\nnote" gives "pass " with its space.
        std::string_view first = content.substr(0, content.find('\n'));
        if (first.ends_with('\r'))
            first.remove_suffix(1);
        m.password = std::string(first);
    } else if (key == "ca_file") {
        // Checked here: the library would only say its arguments are wrong.
        std::string failure;
        // Read only to prove that it can be read; the text is dropped and the path is what is
        // stored.
        if (!files.Read(std::string(value), failure))
            return Where(place) + "ca_file 的值有误：无法读取 CA 证书 " + std::string(value) + "：" + failure;
        m.caFile = std::string(value);
    } else if (key == "keepalive") {
        const auto v = WholeNumber(value, 5, 3600);
        if (!v)
            return refused(kMqttKeys);
        m.keepaliveS = *v;
    } else if (key == "prefix" || key == "discovery_prefix" || key == "name") {
        // These three share one rule, and the assignment at the end picks the target. The name
        // lives in Config itself and not in its MQTT part.
        if (!IsPlainName(value))
            return refused(kMqttKeys);
        // IsPlainName has let only ASCII through, so size() counts characters as well as bytes.
        if (value.size() > kLongestName)
            return Where(place) + std::string(key) + " 的值过长：最多 " + std::to_string(kLongestName) + " 个字符：" +
                   std::string(value);
        (key == "prefix" ? m.prefix : key == "name" ? c.name : m.discoveryPrefix) = std::string(value);
    } else if (key == "queue") {
        const auto v = WholeNumber(value, 1, 1'000'000);
        if (!v)
            return refused(kMqttKeys);
        m.queueLimit = *v;
    }
    // Also the result for a key that has no branch, so callers must check the key first:
    // ReadFileInto does it by the tables, ParseCommandLine by kGlobalOptions.
    return {};
}

// What the whole configuration must hold together.
std::string CheckWhole(Config& c)
{
    // Runs after the file and the options are merged, since each rule here needs the final values:
    // a file without outputs is fine if an option adds one.
    if (c.lines.empty())
        return "没有要监视的线路：请在配置文件中写 [line 名称] 一节，或用 --port 指定";
    std::set<std::string> ports;
    std::map<std::string, std::string> ids;
    for (const LineConfig& line : c.lines) {
        // emplace leaves an existing entry alone, so at->second is the earlier line's name. Lines
        // "hall.1" and "hall_1" both give "hall_1" and are refused, though the names differ.
        if (const auto [at, fresh] = ids.emplace(IdOfName(line.name), line.name); !fresh)
            return "[line " + at->second + "] 与 [line " + line.name + "] 在 MQTT 与 Home Assistant 中是同一个标识（" +
                   at->first + "）：请为其中一条改名";
        if (line.port.empty())
            return "[line " + line.name + "] 缺少 port";
        if (line.addresses.empty())
            return "[line " + line.name + "] 缺少 addresses";
        // Compared as written, across the lines of the file and the one from --port.
        if (!ports.insert(line.port).second)
            return "[line " + line.name + "] 的 port 有误：" + line.port + " 已由另一条线路使用";
        // Gateways share the set with the ports; the prefix keeps the two kinds apart.
        if (!line.gateway.empty() && !ports.insert("gateway " + line.gateway).second)
            return "[line " + line.name + "] 的 gateway 有误：" + line.gateway + " 已由另一条线路使用";
    }
    if (c.mqtt.url.empty() && c.metricsListen.empty() && c.textfileDir.empty())
        return "读数无处可去：请设置 [metrics] listen、textfile 或 [mqtt] url（--metrics、--textfile、--mqtt）";
    // Still empty only if neither the file nor --name set it, because the setter refuses an empty
    // name.
    if (c.name.empty())
        c.name = HostName();
    return {};
}

}  // namespace

std::string LineNameOfPort(const std::string& port)
{
    for (const std::string_view scheme : {"rtu+tcp://", "tcp://"}) {
        if (std::string_view(port).starts_with(scheme)) {
            if (const auto hp = ParseHostPort(std::string_view(port).substr(scheme.size())))
                return hp->host + "_" + std::to_string(hp->port);
        }
    }
    const auto slash = port.rfind('/');
    return slash == std::string::npos ? port : port.substr(slash + 1);
}

namespace {

// Reads the file's sections into c; an error text or empty.
std::string ReadFileInto(Config& c, std::string_view text, const std::string& fileName, const FileReader& files)
{
    Place place{fileName, 0, {}};
    // Points at the section being filled, or is null in [metrics] and [mqtt]. Growing c.lines can
    // move its elements, so it is set anew at each header and not kept beyond it.
    LineConfig* line = nullptr;
    // Stays false until the first header; a setting before it has no section to go to.
    bool known = false;
    std::set<std::string> names;
    std::set<std::string> seenKeys;
    // The mark must go before the first line is looked at, or a header there would not start with
    // '['.
    std::istringstream in{std::string(WithoutBom(text))};
    std::string raw;
    while (std::getline(in, raw)) {
        ++place.lineNumber;
        std::string_view s = Trim(raw);
        if (s.empty() || s.front() == ';' || s.front() == '#')
            continue;
        // A comment after a value begins with white space and ; or #.
        for (std::size_t i = 1; i < s.size(); ++i) {
            // "port = /dev/ttyS0 ; hall" is cut before the ;, while "password = a#b" keeps its #
            // as no blank stands before it. The first character is never cut off, so s stays
            // non-empty for front() below.
            if ((s[i] == ';' || s[i] == '#') && (s[i - 1] == ' ' || s[i - 1] == '\t')) {
                s = Trim(s.substr(0, i));
                break;
            }
        }
        if (s.front() == '[') {
            if (s.back() != ']')
                return "配置文件 " + fileName + " 第 " + std::to_string(place.lineNumber) + " 行：节名缺少 ]：" +
                       std::string(s);
            // A lone "[" has failed the test for ']' above, so s holds at least two characters and
            // the subtraction cannot wrap.
            const std::string_view inner = Trim(s.substr(1, s.size() - 2));
            // Keys may repeat between sections but not within one.
            seenKeys.clear();
            line = nullptr;
            known = true;
            // "[line ]" is trimmed to "line" and does not match, so it ends as an unknown section
            // and not as a line with an empty name.
            if (inner.starts_with("line ") || inner.starts_with("line\t")) {
                const std::string name(Trim(inner.substr(5)));
                place.section = "line " + name;
                if (!IsPlainName(name))
                    return Where(place) + "线路名称有误：只能含字母、数字、-、_、.、:";
                if (name.size() > kLongestName)
                    return Where(place) + "线路名称过长：最多 " + std::to_string(kLongestName) + " 个字符";
                if (!names.insert(name).second)
                    return Where(place) + "线路名称重复：" + name;
                // Added as soon as the header is read; keys that are left out keep the defaults of
                // LineConfig, and CheckWhole refuses a line that still has no port or addresses.
                line = &c.lines.emplace_back();
                line->name = name;
            } else if (inner == "metrics" || inner == "mqtt") {
                place.section = std::string(inner);
                if (!names.insert(place.section).second)
                    return Where(place) + "此节重复";
            } else {
                place.section = std::string(inner);
                return Where(place) + "未知的节：应为 [line 名称]、[metrics] 或 [mqtt]";
            }
            continue;
        }
        // Only the first = separates, so a value may contain more of them.
        const auto eq = s.find('=');
        if (!known)
            return "配置文件 " + fileName + " 第 " + std::to_string(place.lineNumber) +
                   " 行：设置须写在 [line 名称]、[metrics] 或 [mqtt] 之下";
        if (eq == std::string_view::npos)
            return Where(place) + "应为 键 = 值：" + std::string(s);
        const std::string key(Trim(s.substr(0, eq)));
        const std::string_view value = Trim(s.substr(eq + 1));
        const auto& keys = line ? kLineKeys : place.section == "metrics" ? kMetricsKeys : kMqttKeys;
        // Kept for its text, which is the hint shown when SetLineKey refuses the value.
        const auto rule = keys.find(key);
        if (rule == keys.end())
            return Where(place) + "没有 " + key + " 这一项";
        if (!seenKeys.insert(key).second)
            return Where(place) + key + " 重复";
        // Asked before SetLineKey, which could only answer false and leave the general hint.
        if (line && key == "port") {
            if (const std::string refusal = PortRefusal(value); !refusal.empty())
                return Where(place) + "port 的值有误：" + refusal;
        }
        if (line) {
            if (!SetLineKey(*line, key, value))
                return Where(place) + key + " 的值有误：" + rule->second + "：" + std::string(value);
        } else if (const std::string error = SetGlobalKey(c, place.section, key, value, place, files);
                   !error.empty()) {
            return error;
        }
    }
    return {};
}

}  // namespace

ConfigResult ParseCommandLine(const std::vector<std::string>& args, const FileReader& files)
{
    // Config c is filled on the side and moved into the result at the very end, so every early
    // return leaves r.config empty.
    ConfigResult r;
    Config c;
    // option -> value, in the order given; the line's own options apart.
    std::map<std::string, std::string> line;
    // A repeated line option overwrites the earlier value unseen, whereas each of these is checked
    // and applied in turn, so a bad one is refused even if a good one follows.
    std::vector<std::pair<std::string, std::string>> global;
    std::optional<std::string> configFile;
    static const std::set<std::string> kLineOptions = {
        "--port",          "--baud",          "--addresses",       "--interval",        "--timeout",
        "--connect-timeout", "--connect-delay", "--offline-after", "--offline-retry", "--gateway",
        "--gateway-clients", "--gateway-idle", "--frame-gap"};
    static const std::map<std::string, std::pair<std::string, std::string>> kGlobalOptions = {
        {"--metrics", {"metrics", "listen"}},     {"--textfile", {"metrics", "textfile"}},
        {"--mqtt", {"mqtt", "url"}},              {"--mqtt-user", {"mqtt", "user"}},
        {"--mqtt-password-file", {"mqtt", "password_file"}},
        {"--mqtt-ca", {"mqtt", "ca_file"}},       {"--mqtt-prefix", {"mqtt", "prefix"}},
        {"--discovery-prefix", {"mqtt", "discovery_prefix"}},
        {"--keepalive", {"mqtt", "keepalive"}},   {"--name", {"mqtt", "name"}},
        {"--queue", {"mqtt", "queue"}},
    };
    // args[0] is the program's name. Arguments are taken strictly in order: --help ends the work
    // at once, but an unknown option before it is reported first.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--help" || arg == "-h") {
            r.help = true;
            return r;
        }
        if (arg == "--version") {
            r.version = true;
            return r;
        }
        // Takes no value; "--clear-exclusive=1" does not match and ends as an unknown option.
        if (arg == "--clear-exclusive") {
            r.clearExclusive = true;
            continue;
        }
        std::optional<std::string> value;
        // Cut at the first =, so "--mqtt-user=a=b" gives "a=b", and "--port=" gives an empty value
        // that is still a value.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const bool isLine = kLineOptions.count(arg) > 0;
        const auto g = kGlobalOptions.find(arg);
        if (!isLine && g == kGlobalOptions.end() && arg != "--config") {
            r.error = arg.starts_with("-") ? "未知选项：" + arg : "多余的参数：" + arg;
            return r;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                r.error = arg + " 需要一个值";
                return r;
            }
            // The next argument is taken whatever it looks like, even if it begins with a dash.
            value = args[++i];
        }
        if (arg == "--config")
            configFile = *value;
        else if (isLine)
            line[arg] = *value;
        else
            global.emplace_back(arg, *value);
    }

    // With both --config and --port the file is read and the line is added to its lines; with
    // --port alone the default file is not touched.
    if (configFile || !line.count("--port")) {
        const std::string path = configFile.value_or(kDefaultConfigFile);
        std::string failure;
        const auto text = files.Read(path, failure);
        if (!text) {
            r.error = "无法读取配置文件 " + path + "：" + failure +
                      (configFile ? "" : "（或用 --config 指定配置文件，或用 --port 指定线路）");
            return r;
        }
        if (std::string error = ReadFileInto(c, *text, path, files); !error.empty()) {
            r.error = std::move(error);
            return r;
        }
        // Stays empty when only options were used; the message of CheckWhole is worded by that.
        c.configFile = path;
    }

    if (line.count("--port")) {
        LineConfig l;
        // Set before the loop below, since the refusal and the name need it; the loop meets --port
        // again, and that pass fills the parsed address.
        l.port = line["--port"];
        if (const std::string refusal = PortRefusal(l.port); !refusal.empty()) {
            r.error = "--port 的值有误：" + refusal;
            return r;
        }
        l.name = LineNameOfPort(l.port);
        if (!IsPlainName(l.name)) {
            r.error = "--port 的值有误：无法由它得出线路名称（只能含字母、数字、-、_、.、:）：" + l.port;
            return r;
        }
        // ReadFileInto checks names only within the file, so the added line is compared here.
        if (std::any_of(c.lines.begin(), c.lines.end(), [&](const LineConfig& o) { return o.name == l.name; })) {
            r.error = "--port 的线路名称 " + l.name + " 与配置文件中的线路重复";
            return r;
        }
        for (const auto& [option, value] : line) {
            // "--gateway-idle" becomes "gateway_idle". Each entry of kLineOptions must give a key
            // of kLineKeys this way, as the lookup for the error text is not tested.
            std::string key = option.substr(2);
            std::replace(key.begin(), key.end(), '-', '_');  // --connect-timeout: connect_timeout
            if (!SetLineKey(l, key, value)) {
                r.error = option + " 的值有误：" + kLineKeys.find(key)->second + "：" + value;
                return r;
            }
        }
        // CheckWhole would refuse this too, but in terms of the file's section and key.
        if (l.addresses.empty()) {
            r.error = "--port 需要 --addresses（A-B 或 A,B,…）";
            return r;
        }
        c.lines.push_back(std::move(l));
    } else if (!line.empty()) {
        // The map is sorted, so the option named is the first by alphabet: "--timeout 5 --baud
        // 9600" reports --baud.
        r.error = line.begin()->first + " 需要与 --port 一起使用";
        return r;
    }

    // Applied after the file, which is what lets an option override it.
    for (const auto& [option, value] : global) {
        const auto& [section, key] = kGlobalOptions.at(option);
        // Line number 0 marks an option, so Where adds no file position to the error.
        Place optionPlace{c.configFile, 0, section};
        std::string error = SetGlobalKey(c, section, key, value, optionPlace, files);
        if (!error.empty()) {
            // The option's own name, not the file's key.
            const auto colon = error.find("的值有误");
            r.error = colon == std::string::npos ? option + "：" + error : option + " " + error.substr(colon);
            return r;
        }
    }
    if (std::string error = CheckWhole(c); !error.empty()) {
        r.error = c.configFile.empty() ? error : "配置文件 " + c.configFile + "：" + error;
        return r;
    }
    r.config = std::move(c);
    return r;
}

const FileReader& SystemFiles()
{
    // Built on the first call and kept until the program ends, so the reference stays valid; it
    // holds no state.
    static const RealFiles files;
    return files;
}

std::string UsageText()
{
    // Only the default path comes from its constant. The other defaults are written out and must
    // follow the initial values in LineConfig and MqttConfig.
    return "用法：qz7731r-monitor [--config FILE] [options]\n"
           "      qz7731r-monitor --port DEVICE|rtu+tcp://HOST:PORT|tcp://HOST:PORT --addresses A-B|A,B,...\n"
           "                      [--baud N] [--interval MS] [--timeout MS] [--connect-timeout MS]\n"
           "                      [--connect-delay MS] [--metrics HOST:PORT] [--mqtt URL]\n"
           "监视一条或多条线路上的 QZ7731R 模块，向 Prometheus（/metrics）和 MQTT 提供读数。\n"
           "不带 --port 时读取配置文件（默认 " +
           std::string(kDefaultConfigFile) +
           "）。\n"
           "\n"
           "线路：\n"
           "  --config FILE              配置文件（[line 名称]、[metrics]、[mqtt]）\n"
           "  --port P                   串口设备，或 rtu+tcp://主机:端口、tcp://主机:端口\n"
           "  --baud N                   波特率：4800、9600、14400 或 19200（默认 9600）\n"
           "  --addresses A-B|A,B,...    模块地址\n"
           "  --interval MS              每个模块的读取间隔（默认 1000；0：线路允许的最快速度）\n"
           "  --timeout MS               等待应答的时间（默认 300）\n"
           "  --connect-timeout MS       网络线路：连接的最长等待时间（默认 3000）\n"
           "  --connect-delay MS         网络线路：连接后等待多久再发第一个请求（默认 0）\n"
           "  --offline-after N          连续 N 次无正确应答的模块离线（默认 3）\n"
           "  --offline-retry S          离线的模块每 S 秒询问一次，直到它应答（默认 30）\n"
           "  --gateway HOST:PORT        在此地址为该线路提供 Modbus TCP 网关（默认不提供）\n"
           "  --gateway-clients N        网关同时服务的客户端数（默认 8）\n"
           "  --gateway-idle S           关闭空闲超过 S 秒的客户端（默认 60）\n"
           "  --frame-gap MS             RTU 线路每条请求前的静默（默认按 Modbus RTU 规则：3.5 个字符时间）\n"
           "输出：\n"
           "  --metrics HOST:PORT        在此地址提供 Prometheus 的 /metrics\n"
           "  --textfile DIR             将同样的内容写入 DIR/qz7731r.prom（node-exporter 的 textfile 收集器）\n"
           "  --mqtt URL                 MQTT 服务器：mqtt://主机[:端口] 或 mqtts://主机[:端口]\n"
           "  --mqtt-user NAME           MQTT 用户名\n"
           "  --mqtt-password-file FILE  含 MQTT 密码的文件（其他用户不可读）\n"
           "  --mqtt-ca FILE             mqtts:// 的 CA 证书（默认系统的证书）\n"
           "  --mqtt-prefix P            主题前缀（默认 qz7731r）\n"
           "  --discovery-prefix P       Home Assistant 自动发现前缀（默认 homeassistant）\n"
           "  --keepalive S              MQTT 保活时间，秒（默认 30）\n"
           "  --name NAME                本服务在 MQTT 上的名称（默认主机名）\n"
           "  --queue N                  MQTT 服务器不可用时保留的读数条数（默认 10000）\n"
           "  --clear-exclusive          解除被强行结束的程序在配置的串口上留下的独占状态，然后结束（需要 root）\n"
           "  --help, --version\n"
           "\n"
           "SIGTERM、SIGINT：完成当前请求后结束；SIGHUP：重新读取配置文件。\n"
           "退出码：0 正常结束，1 用法或配置有误，2 端口、监听地址或网关地址不可用。\n";
}

}  // namespace qz::monitor
