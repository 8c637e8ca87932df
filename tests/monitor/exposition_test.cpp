// The store's up and down, the text Prometheus reads (checked by Debian's
// promtool), the textfile, and the MQTT payloads.
#include "tools/monitor/Exposition.h"
#include "tools/monitor/Mqtt.h"
#include "tools/monitor/PollLink.h"
#include "tools/monitor/Readings.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qz::monitor {
namespace {

using namespace std::chrono_literals;

// Follows a poll's result from the store to its readers: ReadingsStore counts results and decides
// up or down, RenderMetrics writes a snapshot as Prometheus text, WriteTextfile puts that text
// into a folder, and the MQTT functions build payloads and topics. At makes a reading with fixed
// stamps and Sample a fixed history, so output can be compared to the character. Three tests share
// Sample's text, one of them passing it to promtool, which must be installed. The last test goes
// back a step, to the bytes a reading is taken from.
Reading At(double t, double h)
{
    Reading r;
    r.temperature = t;
    r.humidity = h;
    r.time = 1798747200.123;
    r.isoTime = "2026-12-31T19:00:00.123+00:00";
    return r;
}

// Record answers with the change it caused, so Up and Down appear once at each turn and None in
// between. Three misses in a row are needed to go down, a single good reading to come up.
TEST(MonitorStore, UpAfterAGoodReadingDownAfterThreeMisses)
{
    ReadingsStore store;
    // The one module watched is the modules[0] of the checks below.
    store.Watch({{"a", 1}});
    using C = ReadingsStore::Change;
    // A miss before any good reading changes nothing, since a watched module starts out as not up.
    EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}), C::None);
    EXPECT_FALSE(store.Take().modules[0].second.up);
    EXPECT_EQ(store.Record("a", 1, Result::Ok, 0.02, At(25, 60)), C::Up);
    EXPECT_EQ(store.Record("a", 1, Result::Ok, 0.02, At(25, 60)), C::None);
    EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}), C::None);
    // A damaged reply is a miss like a timeout, although something did answer: this is the second
    // in a row, and the module is still up.
    EXPECT_EQ(store.Record("a", 1, Result::Checksum, 0.02, {}), C::None);
    EXPECT_TRUE(store.Take().modules[0].second.up);
    // The third miss in a row, two timeouts and one bad checksum together, brings Down; the next
    // miss has no change left to report.
    EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}), C::Down);
    EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}), C::None);
    EXPECT_EQ(store.Record("a", 1, Result::Ok, 0.02, At(25, 60)), C::Up);
    const ModuleState m = store.Take().modules[0].second;
    // By the calls above: three Ok at index 0, four Timeout at 1, one Checksum at 2. The first
    // timeout, from before the module was up, is in the count.
    EXPECT_EQ(m.requests[0], 3u);
    EXPECT_EQ(m.requests[1], 4u);
    EXPECT_EQ(m.requests[2], 1u);
    // The three good replies and the damaged one, which are the calls that came with a response
    // time; timeouts pass none.
    EXPECT_EQ(m.responses, 4u);
    // Losing the line takes its modules down at once, without waiting for three misses, and
    // returns the addresses concerned.
    EXPECT_EQ(store.LineDown("a"), std::vector<int>{1});
    EXPECT_FALSE(store.Take().modules[0].second.up);
}

// The last argument marks a reply that might have been meant for another master. It is counted as
// a request but ends a row of misses.
TEST(MonitorStore, AReplyAnotherMastersCouldNotBeToldFromIsNoMissedPoll)
{
    ReadingsStore store;
    store.Watch({{"a", 1}});
    using C = ReadingsStore::Change;
    // The module has to be up first, or the None expected below would prove nothing.
    ASSERT_EQ(store.Record("a", 1, Result::Ok, 0.02, At(25, 60)), C::Up);
    // Misses with such replies between them never make three in a row.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}, 3), C::None) << i;
        EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}, 3), C::None) << i;
        // Sets the misses back to zero: if the two timeouts before it still counted, the first
        // timeout of the next round would be the third and give Down.
        EXPECT_EQ(store.Record("a", 1, Result::Other, 0.02, {}, 3, true), C::None) << i;
    }
    const ModuleState m = store.Take().modules[0].second;
    EXPECT_TRUE(m.up);
    // One for each of the four rounds: such replies still show in the totals by result.
    EXPECT_EQ(m.requests[static_cast<std::size_t>(Result::Other)], 4u);
    EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}, 3), C::None);
    EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}, 3), C::None);
    // The last uncertain reply was in the loop, so these three timeouts stand in a row and the
    // limit of 3 is reached.
    EXPECT_EQ(store.Record("a", 1, Result::Timeout, {}, {}, 3), C::Down);
}

// A second Watch replaces the list: a/1 goes, a/2 stays with its state, b/1 comes in new and not
// up.
TEST(MonitorStore, AReloadKeepsTheModulesThatStay)
{
    ReadingsStore store;
    store.Watch({{"a", 1}, {"a", 2}});
    store.Record("a", 2, Result::Ok, 0.01, At(20, 50));
    // a/2 moves from second to first place here, so its state has to be found by line and address,
    // not by position.
    store.Watch({{"a", 2}, {"b", 1}});
    const Snapshot s = store.Take();
    ASSERT_EQ(s.modules.size(), 2u);
    EXPECT_EQ(s.modules[0].first, (std::pair<std::string, int>("a", 2)));
    EXPECT_TRUE(s.modules[0].second.up);
    EXPECT_FALSE(s.modules[1].second.up);
}

// One module with two good readings, one with nothing but an exception, and one with a very slow
// reply on another line. Nothing in it depends on the clock, so two calls give the same text,
// which TheTextfileIsReplacedWhole relies on.
std::string Sample()
{
    ReadingsStore store;
    store.Watch({{"cabinet-3", 1}, {"cabinet-3", 2}, {"10.0.3.5_4001", 7}});
    store.Record("cabinet-3", 1, Result::Ok, 0.021, At(25, 60));
    // The later reading replaces the values of the first, while both response times stay in the
    // histogram.
    store.Record("cabinet-3", 1, Result::Ok, 0.3, At(-5.5, 42.5));
    store.Record("cabinet-3", 2, Result::Exception, 0.01, {});
    // 4.0 s lies above the 2.5 bucket and is counted under +Inf alone.
    store.Record("10.0.3.5_4001", 7, Result::Ok, 4.0, At(21, 55));
    store.SetMqtt(true, false, 12, 3);
    store.CountOtherMaster("10.0.3.5_4001", 2);
    // Counts add up: 2 and 3 make the 5 expected for this line.
    store.CountOtherMaster("10.0.3.5_4001", 3);
    store.CountOtherMaster("no-such-line", 1);  // a line not watched: not counted
    return RenderMetrics(store.Take());
}

// Temperature stays in degrees Celsius, but humidity goes out as a ratio: 42.5 percent becomes
// 0.425. Results and lines with nothing to count are still written, with 0.
TEST(MonitorExposition, FamiliesInBaseUnits)
{
    const std::string text = Sample();
    // Buckets are cumulative: of the times 0.021 and 0.3 one is within 0.05 and both are within
    // 0.5. For address 7 the 4.0 s gives 0 at 2.5 and 1 at +Inf.
    for (const char* line : {
             "# TYPE qz7731r_up gauge",
             "qz7731r_up{line=\"cabinet-3\",address=\"1\"} 1",
             "qz7731r_up{line=\"cabinet-3\",address=\"2\"} 0",
             "# TYPE qz7731r_temperature_celsius gauge",
             "qz7731r_temperature_celsius{line=\"cabinet-3\",address=\"1\"} -5.5",
             "qz7731r_relative_humidity_ratio{line=\"cabinet-3\",address=\"1\"} 0.425",
             "# TYPE qz7731r_requests_total counter",
             "qz7731r_requests_total{line=\"cabinet-3\",address=\"1\",result=\"ok\"} 2",
             "qz7731r_requests_total{line=\"cabinet-3\",address=\"2\",result=\"exception\"} 1",
             "qz7731r_requests_total{line=\"cabinet-3\",address=\"2\",result=\"timeout\"} 0",
             "# TYPE qz7731r_response_seconds histogram",
             "qz7731r_response_seconds_bucket{line=\"cabinet-3\",address=\"1\",le=\"0.05\"} 1",
             "qz7731r_response_seconds_bucket{line=\"cabinet-3\",address=\"1\",le=\"0.5\"} 2",
             "qz7731r_response_seconds_bucket{line=\"10.0.3.5_4001\",address=\"7\",le=\"2.5\"} 0",
             "qz7731r_response_seconds_bucket{line=\"10.0.3.5_4001\",address=\"7\",le=\"+Inf\"} 1",
             "qz7731r_response_seconds_count{line=\"cabinet-3\",address=\"1\"} 2",
             "qz7731r_last_reading_timestamp_seconds{line=\"cabinet-3\",address=\"1\"} 1798747200.123",
             "qz7731r_mqtt_queued_readings 12",
             "qz7731r_mqtt_dropped_readings_total 3",
             "# TYPE qz7731r_other_master_frames_total counter",
             "qz7731r_other_master_frames_total{line=\"10.0.3.5_4001\"} 5",
             "qz7731r_other_master_frames_total{line=\"cabinet-3\"} 0",
         }) {
        // The newline is part of the search, so a value must match to its end: "} 1" does not pass
        // for "} 12".
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("no-such-line"), std::string::npos);
    // No value for a module that does not answer.
    EXPECT_EQ(text.find("qz7731r_temperature_celsius{line=\"cabinet-3\",address=\"2\"}"), std::string::npos);
}

// Makes a new folder for one test, which has to remove it itself; an empty string means that none
// could be made.
std::string TempDir()
{
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/qz-monitor-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "";
}

TEST(MonitorExposition, PromtoolFindsNothing)
{
    const std::string promtool = test::FindInPath("promtool");
    // A missing promtool fails the test instead of skipping it, so the check cannot quietly drop
    // out.
    ASSERT_FALSE(promtool.empty()) << "promtool (Debian's prometheus) is not installed";
    const std::string dir = TempDir();
    ASSERT_TRUE(WriteTextfile(dir, Sample()));
    test::ChildOptions options;
    // Puts complaints from both streams into Out(), which has to be empty at the end.
    options.err = test::ChildOptions::Stream::ToStdout;
    // The program and the file reach the shell as $0 and $1, so neither path is read as shell
    // text. The redirection gives promtool the file on its standard input, and exec puts promtool
    // in the shell's place, so the exit code is its own.
    test::ChildProcess check({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, dir + "/qz7731r.prom"},
                             options);
    ASSERT_TRUE(check.Started()) << check.Error();
    // Output is read before the wait, so a child with much to say is not held up by a full pipe.
    check.Read(30s);
    const auto status = check.Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::ChildProcess::ExitCode(*status), 0) << check.Out();
    // Stricter than the exit code: a mere remark from promtool fails the test as well.
    EXPECT_EQ(check.Out(), "");
    std::filesystem::remove_all(dir);
}

// Writes twice to the same folder; after the second time nothing of "old" may remain.
TEST(MonitorExposition, TheTextfileIsReplacedWhole)
{
    const std::string dir = TempDir();
    ASSERT_TRUE(WriteTextfile(dir, "old\n"));
    ASSERT_TRUE(WriteTextfile(dir, Sample()));
    std::ifstream in(dir + "/qz7731r.prom");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), Sample());
    // Nothing but the file itself stays behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++entries;
    // A temporary file left by either of the two writes would make this more than one.
    EXPECT_EQ(entries, 1);
    // A folder that does not exist is reported by the return value, not made on the way.
    EXPECT_FALSE(WriteTextfile(dir + "/missing", "x"));
    std::filesystem::remove_all(dir);
}

// The ratio as the module's tenths of a percent say it, not the binary
// quotient's long tail; the MQTT payload keeps the percent.
TEST(MonitorExposition, AHumidityRatioReadsAsItsDigits)
{
    // `ratio` is the percent divided by 100 with no digits to spare, so 100 gives "1"; `payload`
    // keeps the percent with at least one decimal, so the same reading gives "100.0" there.
    const struct {
        double percent;
        const char* ratio;
        const char* payload;
    } cases[] = {{0.14, "0.0014", "0.14"}, {61.3, "0.613", "61.3"}, {0.7, "0.007", "0.7"}, {100, "1", "100.0"},
                 {33.3, "0.333", "33.3"}};
    for (const auto& c : cases) {
        ReadingsStore store;
        store.Watch({{"a", 1}});
        store.Record("a", 1, Result::Ok, 0.02, At(20, c.percent));
        const std::string text = RenderMetrics(store.Take());
        // The newline behind the ratio is what catches a long tail: "0.0014" followed by further
        // digits would not match.
        EXPECT_NE(text.find("qz7731r_relative_humidity_ratio{line=\"a\",address=\"1\"} " + std::string(c.ratio) + "\n"),
                  std::string::npos)
            << c.percent << "\n" << text;
        // The closing brace does the same for the payload, where humidity is the last field.
        EXPECT_NE(StatePayload(At(20, c.percent)).find("\"humidity\":" + std::string(c.payload) + "}"),
                  std::string::npos)
            << StatePayload(At(20, c.percent));
    }
}

// Compared as a whole, so the order of the keys counts too. Whole numbers get one decimal, 25
// becoming 25.0, and a second decimal is kept, as in 61.25.
TEST(MonitorMqtt, StatePayload)
{
    EXPECT_EQ(StatePayload(At(25, 60)),
              R"({"time":"2026-12-31T19:00:00.123+00:00","temperature":25.0,"humidity":60.0})");
    EXPECT_EQ(StatePayload(At(-0.8, 61.25)),
              R"({"time":"2026-12-31T19:00:00.123+00:00","temperature":-0.8,"humidity":61.25})");
}

// One module gives three messages, each a topic and its payload, and the checks rely on their
// order: temperature, humidity, whether it answers.
TEST(MonitorMqtt, DiscoveryForTemperatureHumidityAndAnswers)
{
    MqttConfig mqtt;
    const auto messages = DiscoveryMessages(mqtt, "cab3-pi", "cabinet-3", 3);
    ASSERT_EQ(messages.size(), 3u);
    // The unique id in the topic keeps the "-" of the names, while default_entity_id in the
    // payload has "_" in its place.
    EXPECT_EQ(messages[0].first, "homeassistant/sensor/qz7731r_cab3-pi_cabinet-3_3_temperature/config");
    EXPECT_EQ(messages[1].first, "homeassistant/sensor/qz7731r_cab3-pi_cabinet-3_3_humidity/config");
    EXPECT_EQ(messages[2].first, "homeassistant/binary_sensor/qz7731r_cab3-pi_cabinet-3_3_answers/config");
    for (const char* part :
         {"\"device_class\":\"temperature\"", "\"state_class\":\"measurement\"", "\"unit_of_measurement\":\"°C\"",
          "\"unique_id\":\"qz7731r_cab3-pi_cabinet-3_3_temperature\"",
          "\"default_entity_id\":\"sensor.qz7731r_cab3_pi_cabinet_3_3_temperature\"",
          "\"state_topic\":\"qz7731r/cab3-pi/cabinet-3/3/state\"",
          "{\"topic\":\"qz7731r/cab3-pi/cabinet-3/3/availability\"}", "{\"topic\":\"qz7731r/cab3-pi/availability\"}",
          "\"device\":{\"identifiers\":[\"qz7731r_cab3-pi_cabinet-3_3\"]"})
        EXPECT_NE(messages[0].second.find(part), std::string::npos) << part << "\n" << messages[0].second;
    EXPECT_NE(messages[1].second.find("\"unit_of_measurement\":\"%\""), std::string::npos);
    EXPECT_NE(messages[1].second.find("\"device_class\":\"humidity\""), std::string::npos);
    // Whether it answers: diagnostic, on the module's availability, itself
    // available while the monitor is.
    for (const char* part : {"\"entity_category\":\"diagnostic\"", "\"device_class\":\"connectivity\"",
                             "\"default_entity_id\":\"binary_sensor.qz7731r_cab3_pi_cabinet_3_3_answers\"",
                             "\"state_topic\":\"qz7731r/cab3-pi/cabinet-3/3/availability\"",
                             "\"availability\":[{\"topic\":\"qz7731r/cab3-pi/availability\"}]"})
        EXPECT_NE(messages[2].second.find(part), std::string::npos) << part << "\n" << messages[2].second;
    // Nothing Home Assistant no longer takes, nor a device never announced.
    for (const auto& [topic, payload] : messages) {
        EXPECT_EQ(payload.find("object_id"), std::string::npos) << payload;
        EXPECT_EQ(payload.find("via_device"), std::string::npos) << payload;
    }
}

// Home Assistant refuses an entity id with capitals, -, . or a doubled _.
TEST(MonitorMqtt, DefaultEntityIdsAreOnesHomeAssistantTakes)
{
    // Groups of small letters and digits with single underscores between them. regex_match takes
    // the whole id, so a leading, trailing or doubled "_" fails.
    const std::regex valid("(sensor|binary_sensor)\\.[a-z0-9]+(_[a-z0-9]+)*");
    // Names chosen to be awkward: capitals, dash, dot and colon, a doubled underscore inside, and
    // "x_", whose own underscore would meet the one put before the address.
    for (const auto& [service, line] : std::vector<std::pair<std::string, std::string>>{
             {"Cab-3.Pi", "ttyUSB0"}, {"a__b", "x_"}, {"n", "10.0.3.5_4001"}, {"host:1", "Line-A"}}) {
        for (const auto& [topic, payload] : DiscoveryMessages(MqttConfig{}, service, line, 7)) {
            // 21 is the length of the text searched for, quotes and colon included, so `at` is the
            // id's first character; the id ends at the next quote.
            const auto at = payload.find("\"default_entity_id\":\"") + 21;
            const std::string id = payload.substr(at, payload.find('"', at) - at);
            EXPECT_TRUE(std::regex_match(id, valid)) << id;
        }
    }
}

// The line's name is treated in two ways: cab.3 becomes cab_3 inside the discovery ids but stays
// as it is in the availability topic. Both spellings matter, since a topic is matched exactly.
TEST(MonitorMqtt, TheFormerTopicsOfAnUpgradeAreTheOnesWithoutTheName)
{
    MqttConfig mqtt;
    EXPECT_EQ(FormerDiscoveryTopics(mqtt, "cab.3", 8),
              (std::vector<std::string>{"homeassistant/sensor/qz7731r_cab_3_8_temperature/config",
                                        "homeassistant/sensor/qz7731r_cab_3_8_humidity/config",
                                        "qz7731r/cab.3/8/availability"}));
}

TEST(MonitorMqtt, LibraryAndBrokerTextsAreChinese)
{
    EXPECT_EQ(MqttErrorText(7, 0), "连接已断开");
    // "Not authorized" is 5 in MQTT 3.1.1 and 135 in MQTT 5; whichever the broker speaks, the user
    // reads the same sentence.
    EXPECT_EQ(RefusalText(5), RefusalText(135));
    EXPECT_NE(RefusalText(5).find("未获授权"), std::string::npos);
    EXPECT_NE(MqttErrorText(15, 0).find("无法解析"), std::string::npos);
    // The cause is recognised from the library's English error line, and the CA file is named in
    // the result so that the reader knows which one to look at.
    EXPECT_NE(TlsCause("OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed", "/etc/ca.pem")
                  .find("未通过 CA 证书 /etc/ca.pem 的验证"),
              std::string::npos);
    EXPECT_NE(TlsCause("OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number", "").find("未加密"),
              std::string::npos);
}

// A reply is address, function, byte count and then two 16-bit values, high byte first, in
// hundredths. The trailing zeros only fill the places of the checksum.
TEST(MonitorLink, ReadingsOfAReply)
{
    // 01 03 04, 0x09C4 (25.00), 0x1770 (60.00), checksum not looked at here.
    const auto r = ReadingOfReply(std::vector<std::uint8_t>{0x01, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0, 0});
    ASSERT_TRUE(r);
    // 0x09C4 is 2500, divided by 100. The value is read as signed, which is what makes 0xFCE0
    // below come out as -8.00 and not as 647.36.
    EXPECT_DOUBLE_EQ(r->temperature, 25.0);
    EXPECT_DOUBLE_EQ(r->humidity, 60.0);
    // Below zero: -8.00 as 65536 - 800.
    EXPECT_DOUBLE_EQ(ReadingOfReply(std::vector<std::uint8_t>{0x01, 0x03, 0x04, 0xFC, 0xE0, 0x17, 0x70, 0, 0})->temperature, -8.0);
    // The module's error mark is no reading.
    EXPECT_FALSE(ReadingOfReply(std::vector<std::uint8_t>{0x01, 0x03, 0x04, 0xFF, 0xFF, 0x17, 0x70, 0, 0}));
}

}  // namespace
}  // namespace qz::monitor
