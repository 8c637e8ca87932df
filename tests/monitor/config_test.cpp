// The monitor's configuration: the file and the options, good and bad.
#include "tools/monitor/Config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <tuple>

namespace qz::monitor {
namespace {

// Feeds command lines and configuration texts to ParseCommandLine and compares the Config that
// comes back, or the refusal, with what is expected. FakeFiles stands in for the disk: a map of
// paths to contents, handed to the parser as its FileReader. The cases that start from a text go
// mainly through ParseFile, which lays it down as /etc/m.conf and names it with --config; the
// others write their own argument list. Refusals are compared as substrings of r.error, in
// Chinese, so a reworded message has to be changed here as well. One test changes the process
// environment and puts it back before its checks.
class FakeFiles final : public FileReader {
public:
    // Keyed by the exact path the parser asks for: "mqtt-password" and the same name below
    // /run/credentials are two different files here.
    std::map<std::string, std::string> files;
    // Holds exceptions rather than a full list: a path with no entry counts as readable by
    // everybody, so a test whose password is to be accepted has to enter false for the file that
    // holds it.
    std::map<std::string, bool> worldReadable;
    // Sets `failure` on a miss and leaves it alone otherwise. The parser puts this text at the end
    // of its own message, as in "/nowhere.conf：文件不存在", and the expected messages below contain it:
    // changing the words here breaks those rows.
    std::optional<std::string> Read(const std::string& path, std::string& failure) const override
    {
        // find, not operator[]: the method is const, and [] would add an empty file for a path
        // that was merely asked about.
        const auto it = files.find(path);
        if (it == files.end()) {
            failure = "文件不存在";
            return std::nullopt;
        }
        return it->second;
    }
    // The missing entry is tested first, so the end iterator is not dereferenced, and it gives
    // true, the stricter answer for a file with a password in it.
    bool WorldReadable(const std::string& path) const override
    {
        const auto it = worldReadable.find(path);
        return it == worldReadable.end() || it->second;
    }
};

// Parses `text` as /etc/m.conf, with `extra` as further options behind --config. `worldReadable`
// is about the configuration file alone; the password file beside it stays closed to others
// whatever is passed.
ConfigResult ParseFile(const std::string& text, std::vector<std::string> extra = {}, bool worldReadable = true)
{
    FakeFiles files;
    files.files["/etc/m.conf"] = text;
    files.worldReadable["/etc/m.conf"] = worldReadable;
    // Ends in a newline, as a file written by echo does; the password expected from it is "s3cret"
    // without one.
    files.files["/etc/mqtt.pw"] = "s3cret\n";
    files.worldReadable["/etc/mqtt.pw"] = false;
    std::vector<std::string> args = {"qz7731r-monitor", "--config", "/etc/m.conf"};
    // The first element is the program's name, as in argv, so the options proper start at the
    // second.
    args.insert(args.end(), extra.begin(), extra.end());
    return ParseCommandLine(args, files);
}

// The two lines complement each other: cabinet-3 sets baud and gateway and leaves out timeout and
// frame_gap, cabinet-4 the reverse, so one text covers both set values and defaults. It also holds
// the looser spellings the parser has to take: a comment behind a value, a comment line, a range,
// and a list with a blank after a comma.
const char* kExample = R"([line cabinet-3]
port = /dev/ttyUSB0        ; or rtu+tcp://10.0.3.5:4001
baud = 9600
addresses = 1-5
interval = 1000
gateway = 127.0.0.1:1502
gateway_clients = 4

[line cabinet-4]
port = rtu+tcp://10.0.3.5:4001
addresses = 2,7, 9
interval = 0
timeout = 150
frame_gap = 12

# the scrape address
[metrics]
listen = 127.0.0.1:9731

[mqtt]
url = mqtt://127.0.0.1:1883
keepalive = 30
)";

// Besides the values written in the file this pins the defaults of keys it leaves out: timeout
// 300, gateway idle time 60, no gateway, and the two MQTT prefixes.
TEST(MonitorConfig, ReadsTheExampleFile)
{
    const ConfigResult r = ParseFile(kExample);
    // ASSERT, because the optional is dereferenced next; on a refusal the parser's own words are
    // printed.
    ASSERT_TRUE(r.config) << r.error;
    const Config& c = *r.config;
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0].name, "cabinet-3");
    // The value ends before the blanks and the ";" comment; with the comment kept, the port would
    // not compare equal.
    EXPECT_EQ(c.lines[0].port, "/dev/ttyUSB0");
    // A range includes both ends: 1-5 gives five addresses.
    EXPECT_EQ(c.lines[0].addresses, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(c.lines[0].intervalMs, 1000);
    EXPECT_EQ(c.lines[0].timeoutMs, 300);
    EXPECT_EQ(c.lines[1].port, "rtu+tcp://10.0.3.5:4001");
    EXPECT_EQ(c.lines[1].addresses, (std::vector<int>{2, 7, 9}));
    // 0 is a value of its own for the interval, not a sign of a missing key; a negative one is
    // refused further down.
    EXPECT_EQ(c.lines[1].intervalMs, 0);
    EXPECT_EQ(c.lines[1].timeoutMs, 150);
    EXPECT_EQ(c.lines[0].frameGapMs, std::nullopt);  // the rule's at the line's rate
    EXPECT_EQ(c.lines[1].frameGapMs, 12);
    EXPECT_EQ(c.lines[0].gateway, "127.0.0.1:1502");
    EXPECT_EQ(c.lines[0].gatewayClients, 4);
    EXPECT_EQ(c.lines[0].gatewayIdleS, 60);
    EXPECT_EQ(c.lines[1].gateway, "");  // off by default
    EXPECT_EQ(c.metricsListen, "127.0.0.1:9731");
    EXPECT_EQ(c.mqtt.url, "mqtt://127.0.0.1:1883");
    EXPECT_EQ(c.mqtt.keepaliveS, 30);
    EXPECT_EQ(c.mqtt.prefix, "qz7731r");
    EXPECT_EQ(c.mqtt.discoveryPrefix, "homeassistant");
    // Neither the file nor an option gives a name here, so the parser finds one itself; it is
    // tested for being there and not for its content.
    EXPECT_FALSE(c.name.empty());
}

// Runs without any file and mixes the two spellings of an option, "--keepalive 10" and
// "--name=cab3", both of which must be taken.
TEST(MonitorConfig, OptionsSayTheSameAsTheFile)
{
    FakeFiles none;
    const ConfigResult r = ParseCommandLine(
        {"qz7731r-monitor", "--port", "/dev/ttyUSB0", "--baud", "9600", "--addresses", "1-5", "--interval", "1000",
         "--metrics", "127.0.0.1:9731", "--mqtt", "mqtt://127.0.0.1:1883", "--name=cab3", "--keepalive", "10",
         "--offline-after", "5", "--offline-retry=12", "--frame-gap", "0"},
        none);
    ASSERT_TRUE(r.config) << r.error;
    ASSERT_EQ(r.config->lines.size(), 1u);
    // With --port there is no [line ...] header to take a name from, so the line is called after
    // its port.
    EXPECT_EQ(r.config->lines[0].name, "ttyUSB0");
    EXPECT_EQ(r.config->lines[0].addresses.size(), 5u);
    // An explicit 0 must stay apart from a gap not given, which is nullopt in the example file:
    // the one means no gap, the other leaves the choice to the rule.
    EXPECT_EQ(r.config->lines[0].frameGapMs, 0);
    EXPECT_EQ(r.config->lines[0].offlineAfter, 5);
    EXPECT_EQ(r.config->lines[0].offlineRetryS, 12);
    EXPECT_EQ(r.config->name, "cab3");
    EXPECT_EQ(r.config->mqtt.keepaliveS, 10);
    // Empty because --port makes the line from options alone; without --port the default file is
    // looked for, as a row of BadOptionsAreNamed shows.
    EXPECT_TRUE(r.config->configFile.empty());
}

// A device gives the last part of its path. A network address loses its scheme and has "_" in
// place of the colon before the port, while the dots of the host stay.
TEST(MonitorConfig, LineNamesOfPorts)
{
    EXPECT_EQ(LineNameOfPort("/dev/ttyUSB0"), "ttyUSB0");
    EXPECT_EQ(LineNameOfPort("rtu+tcp://10.0.3.5:4001"), "10.0.3.5_4001");
    EXPECT_EQ(LineNameOfPort("tcp://plc.local:502"), "plc.local_502");
}

// The two options meet different situations: --metrics has to win over the listen written in the
// file, --mqtt-prefix over a built-in default, since the file gives no prefix.
TEST(MonitorConfig, OptionsOverrideTheFile)
{
    const ConfigResult r = ParseFile(kExample, {"--metrics", "[::1]:9800", "--mqtt-prefix", "plant"});
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_EQ(r.config->metricsListen, "[::1]:9800");
    EXPECT_EQ(r.config->mqtt.prefix, "plant");
}

// Each bad file names the file's line, the section and the key.
TEST(MonitorConfig, BadFilesAreNamedByLineAndKey)
{
    // One whole configuration file and a part of the refusal it must bring.
    struct Case {
        const char* text;
        // Only the first row spells out the file's path; the others start at the line number or
        // the section. A key that is missing altogether, such as port, has no line to name, so
        // those messages begin with the section.
        const char* message;
    };
    // Lines count from 1 at the start of the text: in the first row [line a] is 1, port 2,
    // addresses 3 and baud 4, hence 第 4 行. Several rows have no [metrics] or [mqtt] and would also
    // fail for want of an outlet; they pin that the fault in a line is reported first. The three
    // overlong names have 65 characters, six groups of ten and five more, one above the limit of
    // 64.
    const Case cases[] = {
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\nbaud = fast\n[metrics]\nlisten = 127.0.0.1:1\n",
         "配置文件 /etc/m.conf 第 4 行：[line a] baud 的值有误：应为模块的速率之一：4800、9600、14400、19200"},
        // Any rate but the module's four would poll a bus that can never answer.
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\nbaud = 96000\n[metrics]\nlisten = 127.0.0.1:1\n",
         "第 4 行：[line a] baud 的值有误：应为模块的速率之一：4800、9600、14400、19200：96000"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\nbaud = 115200\n[metrics]\nlisten = 127.0.0.1:1\n",
         "第 4 行：[line a] baud 的值有误"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\noffline_after = 0\n[metrics]\nlisten = 127.0.0.1:1\n",
         "第 4 行：[line a] offline_after 的值有误：应为 1 到 1000 之间的整数（次）"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\noffline_retry = 0.5\n[metrics]\nlisten = 127.0.0.1:1\n",
         "第 4 行：[line a] offline_retry 的值有误：应为 1 到 86400 之间的整数（秒）"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1-300\n[metrics]\nlisten = 127.0.0.1:1\n",
         "第 3 行：[line a] addresses 的值有误"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\ninterval = -5\n[metrics]\nlisten = 127.0.0.1:1\n",
         "第 4 行：[line a] interval 的值有误"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\nframe_gap = 1001\n[metrics]\nlisten = 127.0.0.1:1\n",
         "第 4 行：[line a] frame_gap 的值有误：应为 0 到 1000 之间的整数（毫秒）"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\nspeed = 9600\n", "第 4 行：[line a] 没有 speed 这一项"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[metrics]\nlisten = 9731\n",
         "第 5 行：[metrics] listen 的值有误"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = http://broker\n", "第 5 行：[mqtt] url 的值有误"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = mqtt://b\nkeepalive = 1\n",
         "第 6 行：[mqtt] keepalive 的值有误"},
        {"[line a]\naddresses = 1\n[metrics]\nlisten = 127.0.0.1:1\n", "[line a] 缺少 port"},
        {"[line a]\nport = /dev/ttyS0\n[metrics]\nlisten = 127.0.0.1:1\n", "[line a] 缺少 addresses"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[line a]\n", "第 4 行：[line a] 线路名称重复"},
        {"[line a/b]\n", "第 1 行：[line a/b] 线路名称有误"},
        {"[serial]\n", "第 1 行：[serial] 未知的节"},
        {"port = /dev/ttyS0\n", "第 1 行：设置须写在"},
        {"[line a]\nport /dev/ttyS0\n", "第 2 行：[line a] 应为 键 = 值"},
        {"[line a]\nport = /dev/ttyS0\nport = /dev/ttyS1\n", "第 3 行：[line a] port 重复"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[line b]\nport = /dev/ttyS0\naddresses = 2\n"
         "[metrics]\nlisten = 127.0.0.1:1\n",
         "[line b] 的 port 有误：/dev/ttyS0 已由另一条线路使用"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n", "读数无处可去"},
        {"", "没有要监视的线路"},
        {"[line a]\nport = COM3\n", "第 2 行：[line a] port 的值有误：监视程序不使用端口号 COM3"},
        {"[line a]\nport = rtu+tcp://10.0.3.5\n", "第 2 行：[line a] port 的值有误：网络地址缺少端口"},
        {"[line a]\nport = udp://10.0.3.5:4001\n", "第 2 行：[line a] port 的值有误：不支持的线路类型"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = mqtt://b\npassword = x\n",
         "第 6 行：[mqtt] password：配置文件中有密码，但其他用户也能读取它"},
        // One id in topics and discovery: both named.
        {"[line cab.3]\nport = /dev/ttyS0\naddresses = 1\n[line cab_3]\nport = /dev/ttyS1\naddresses = 1\n"
         "[mqtt]\nurl = mqtt://b\n",
         "[line cab.3] 与 [line cab_3] 在 MQTT 与 Home Assistant 中是同一个标识（cab_3）"},
        {"[line a:1]\nport = /dev/ttyS0\naddresses = 1\n[line a.1]\nport = /dev/ttyS1\naddresses = 1\n"
         "[mqtt]\nurl = mqtt://b\n",
         "[line a:1] 与 [line a.1]"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = mqtts://b\nca_file = /etc/ca.pem\n",
         "第 6 行：[mqtt] ca_file 的值有误：无法读取 CA 证书 /etc/ca.pem：文件不存在"},
        {"[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = mqtt://b\nname = "
         "n123456789n123456789n123456789n123456789n123456789n123456789n1234\n",
         "第 6 行：[mqtt] name 的值过长：最多 64 个字符"},
        {"[mqtt]\nurl = mqtt://b\nprefix = "
         "p123456789p123456789p123456789p123456789p123456789p123456789p1234\n",
         "第 3 行：[mqtt] prefix 的值过长"},
        {"[line n123456789n123456789n123456789n123456789n123456789n123456789n1234]\n", "第 1 行：[line n1234"},
    };
    // EXPECT throughout, so one wrong row does not hide the rest; the text of the row is printed
    // to tell which one it was.
    for (const Case& c : cases) {
        const ConfigResult r = ParseFile(c.text);
        EXPECT_FALSE(r.config) << c.text;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.text << "\n-> " << r.error;
    }
}

// Takes both keys at the ends of their ranges and one step outside: 1 and 600000 pass for the
// timeout, 0 and 600001 do not; 0 and 60000 pass for the delay, -1 and 60001 do not. The same two
// settings are then given as options.
TEST(MonitorConfig, ConnectTimeoutAndDelayFromTheFileAndTheOptions)
{
    struct Case {
        const char* keys;                // in the file's line
        std::vector<std::string> extra;  // options
        // The loop tells a refusal by timeoutMs alone; a row about a bad delay has to set that to
        // -1 as well.
        long timeoutMs, delayMs;         // -1: refused
        const char* message;
    };
    const Case cases[] = {
        {"", {}, 3000, 0, ""},
        {"connect_timeout = 500\nconnect_delay = 200\n", {}, 500, 200, ""},
        {"connect_timeout = 1\nconnect_delay = 0\n", {}, 1, 0, ""},
        {"connect_timeout = 600000\nconnect_delay = 60000\n", {}, 600000, 60000, ""},
        {"connect_timeout = 0\n", {}, -1, -1, "第 4 行：[line a] connect_timeout 的值有误：应为 1 到 600000"},
        {"connect_timeout = 600001\n", {}, -1, -1, "[line a] connect_timeout 的值有误"},
        {"connect_delay = -1\n", {}, -1, -1, "第 4 行：[line a] connect_delay 的值有误：应为 0 到 60000"},
        {"connect_delay = 60001\n", {}, -1, -1, "[line a] connect_delay 的值有误"},
        {"connect_delay = 1s\n", {}, -1, -1, "[line a] connect_delay 的值有误"},
    };
    for (const Case& c : cases) {
        // The [metrics] section gives the readings somewhere to go; without it the good rows would
        // be refused for that reason instead.
        const std::string text = std::string("[line a]\nport = rtu+tcp://10.0.3.5:4001\naddresses = 1\n") + c.keys +
                                 "[metrics]\nlisten = 127.0.0.1:1\n";
        const ConfigResult r = ParseFile(text, c.extra);
        if (c.timeoutMs < 0) {
            EXPECT_FALSE(r.config) << c.keys;
            EXPECT_NE(r.error.find(c.message), std::string::npos) << c.keys << "\n-> " << r.error;
            // There is no config to look into after a refusal; the checks below would dereference
            // an empty optional.
            continue;
        }
        ASSERT_TRUE(r.config) << c.keys << r.error;
        EXPECT_EQ(r.config->lines.at(0).connectTimeoutMs, c.timeoutMs) << c.keys;
        EXPECT_EQ(r.config->lines.at(0).connectDelayMs, c.delayMs) << c.keys;
    }

    FakeFiles none;
    const ConfigResult options =
        ParseCommandLine({"qz7731r-monitor", "--port", "tcp://[::1]:1502", "--addresses", "1", "--connect-timeout",
                          "250", "--connect-delay=75", "--metrics", "127.0.0.1:1"},
                         none);
    ASSERT_TRUE(options.config) << options.error;
    // A reference into `options`, which has to outlive its use; ASSERT above has made sure that
    // the optional is filled.
    const LineConfig& line = options.config->lines.at(0);
    EXPECT_EQ(line.connectTimeoutMs, 250);
    EXPECT_EQ(line.connectDelayMs, 75);
    // The port is read once, here: what the line opens.
    EXPECT_EQ(line.address.kind, line::LineAddress::Kind::ModbusTcp);
    EXPECT_EQ(line.address.host, "::1");
    EXPECT_EQ(line.address.port, 1502);
    for (const auto& [option, value, message] :
         {std::tuple{"--connect-timeout", "0", "--connect-timeout 的值有误：应为 1 到 600000"},
          std::tuple{"--connect-delay", "x", "--connect-delay 的值有误：应为 0 到 60000"}}) {
        // Everything but the option under test is valid, so its message is the one to appear. It
        // names the option as typed, dashes included, where the file's messages name line, section
        // and key.
        const ConfigResult r = ParseCommandLine(
            {"qz7731r-monitor", "--port", "/dev/ttyS0", "--addresses", "1", option, value, "--metrics", "127.0.0.1:1"},
            none);
        EXPECT_FALSE(r.config) << option;
        EXPECT_NE(r.error.find(message), std::string::npos) << r.error;
    }
}

// The first two parses differ in nothing but whether others can read the configuration file, so
// that flag alone decides about the password in it.
TEST(MonitorConfig, PasswordsComeFromFilesOthersCannotRead)
{
    const char* withPassword = "[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = mqtts://b\nuser = u\n"
                               "password = hidden\n";
    const ConfigResult inClosedFile = ParseFile(withPassword, {}, false);
    ASSERT_TRUE(inClosedFile.config) << inClosedFile.error;
    EXPECT_EQ(inClosedFile.config->mqtt.password, "hidden");
    // The refusal never repeats the password.
    const ConfigResult inOpenFile = ParseFile(withPassword, {}, true);
    // Looks only for the password in the message; the wording of the refusal is pinned by a row of
    // BadFilesAreNamedByLineAndKey.
    EXPECT_EQ(inOpenFile.error.find("hidden"), std::string::npos);

    // The configuration file is open to others here and still accepted, since the password itself
    // sits in a closed file of its own.
    const ConfigResult fromFile = ParseFile("[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = mqtt://b\n",
                                            {"--mqtt-user", "u", "--mqtt-password-file", "/etc/mqtt.pw"});
    ASSERT_TRUE(fromFile.config) << fromFile.error;
    EXPECT_EQ(fromFile.config->mqtt.password, "s3cret");
}

// As an editor on another system saves them: a byte order mark, CR LF.
TEST(MonitorConfig, AByteOrderMarkAndCrLfAreReadAsMeant)
{
    // Built by hand instead of through ParseFile, because the password file's content changes from
    // round to round.
    FakeFiles files;
    // The three bytes in front would keep the first line from starting with "[" if they were left
    // in. A carriage return left on the last line would ask for a path that is not in the map.
    files.files["/etc/m.conf"] = "\xEF\xBB\xBF[line a]\r\nport = /dev/ttyS0\r\naddresses = 1\r\n[mqtt]\r\n"
                                 "url = mqtt://b\r\nuser = u\r\npassword_file = /etc/mqtt.pw\r\n";
    // With and without a line end, with a byte order mark, and with a second line: only the first
    // line is the password, so "old" must not show up in it.
    for (const char* password : {"s3cret\n", "s3cret\r\n", "\xEF\xBB\xBFs3cret\r\n", "s3cret", "s3cret\r\nold\r\n"}) {
        files.files["/etc/mqtt.pw"] = password;
        files.worldReadable["/etc/mqtt.pw"] = false;
        const ConfigResult r = ParseCommandLine({"qz7731r-monitor", "--config", "/etc/m.conf"}, files);
        ASSERT_TRUE(r.config) << r.error;
        EXPECT_EQ(r.config->mqtt.password, "s3cret") << password;
        EXPECT_EQ(r.config->lines.at(0).name, "a");
    }
}

// A bare password_file is the systemd credential of that name, where the
// service has credentials; elsewhere a path as any other.
TEST(MonitorConfig, ABarePasswordFileIsASystemdCredential)
{
    // The same bare name exists twice with different contents, so the password that comes back
    // tells which file was read.
    FakeFiles files;
    files.files["/etc/m.conf"] = "[line a]\nport = /dev/ttyS0\naddresses = 1\n[mqtt]\nurl = mqtt://b\nuser = u\n"
                                 "password_file = mqtt-password\n";
    files.files["/run/credentials/qz7731r-monitor.service/mqtt-password"] = "from-systemd\n";
    // Has to be said for both files, since a path without an entry counts as open to others.
    files.worldReadable["/run/credentials/qz7731r-monitor.service/mqtt-password"] = false;
    files.files["mqtt-password"] = "from-here\n";
    files.worldReadable["mqtt-password"] = false;
    // The environment belongs to the whole test process. The variable is therefore removed right
    // after the one parse that needs it and before the first ASSERT, which could leave the test
    // early with it still set.
    setenv("CREDENTIALS_DIRECTORY", "/run/credentials/qz7731r-monitor.service", 1);
    const ConfigResult withCredentials = ParseCommandLine({"qz7731r-monitor", "--config", "/etc/m.conf"}, files);
    unsetenv("CREDENTIALS_DIRECTORY");
    // The same arguments and files again; only the variable is gone, so "mqtt-password" is now a
    // path as written.
    const ConfigResult without = ParseCommandLine({"qz7731r-monitor", "--config", "/etc/m.conf"}, files);
    ASSERT_TRUE(withCredentials.config) << withCredentials.error;
    ASSERT_TRUE(without.config) << without.error;
    EXPECT_EQ(withCredentials.config->mqtt.password, "from-systemd");
    EXPECT_EQ(without.config->mqtt.password, "from-here");
}

// The counterpart for the command line. No file exists here, not even the default one, so a row
// without --port ends at /etc/qz7731r-tool/monitor.conf, which cannot be read.
TEST(MonitorConfig, BadOptionsAreNamed)
{
    FakeFiles none;
    struct Case {
        // Without the program's name, which the loop puts in front.
        std::vector<std::string> args;
        const char* message;
    };
    // A row may lack more than the thing it tests: --frobnicate comes without --metrics, yet the
    // unknown option has to be what is reported. The row with --port alone ends the list where a
    // value should follow, and the last one lacks the closing bracket of its IPv6 address.
    const Case cases[] = {
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--baud", "x", "--metrics", "127.0.0.1:1"}, "--baud 的值有误"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--baud", "96000", "--metrics", "127.0.0.1:1"},
         "--baud 的值有误：应为模块的速率之一：4800、9600、14400、19200：96000"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--offline-retry", "0", "--metrics", "127.0.0.1:1"},
         "--offline-retry 的值有误"},
        {{"--port", "/dev/ttyS0", "--metrics", "127.0.0.1:1"}, "--port 需要 --addresses"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--mqtt", "broker"}, "--mqtt 的值有误"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--frobnicate"}, "未知选项：--frobnicate"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--timeout", "0", "--metrics", "127.0.0.1:1"},
         "--timeout 的值有误"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--frame-gap", "soon", "--metrics", "127.0.0.1:1"},
         "--frame-gap 的值有误"},
        {{"--addresses", "1"}, "无法读取配置文件 /etc/qz7731r-tool/monitor.conf"},
        {{"--config", "/nowhere.conf"}, "无法读取配置文件 /nowhere.conf：文件不存在"},
        {{"--port"}, "--port 需要一个值"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--gateway", "1502", "--metrics", "127.0.0.1:1"},
         "--gateway 的值有误：应为 主机:端口"},
        {{"--port", "/dev/ttyS0", "--addresses", "1", "--gateway", "127.0.0.1:1502", "--gateway-clients", "0",
          "--metrics", "127.0.0.1:1"},
         "--gateway-clients 的值有误"},
        {{"--port", "tcp://[::1:502", "--addresses", "1"}, "--port 的值有误：网络地址的 IPv6 地址缺少"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"qz7731r-monitor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ConfigResult r = ParseCommandLine(args, none);
        EXPECT_FALSE(r.config);
        // If a bad row were accepted, r.error would not hold the message either, and what it did
        // hold is printed.
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace qz::monitor
