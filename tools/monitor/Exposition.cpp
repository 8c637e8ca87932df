/*
 * Turns a snapshot of module readings into Prometheus text and puts such a text on disk for a
 * collector. RenderMetrics walks the snapshot once for each metric family, because the format
 * wants a family's samples together under one HELP and TYPE header, and the small helpers above it
 * format the numbers and labels. WriteTextfile takes a finished text and brings it under its final
 * name by a rename, so a reader finds either the old text or the new one whole. No state is kept
 * between calls.
 */
#include "tools/monitor/Exposition.h"

#include "line/Io.h"
#include "line/UniqueFd.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace qz::monitor {

namespace {

// The shortest text that reads back as the same double.
std::string Number(double v)
{
    char buffer[32];
    // to_chars writes no terminating zero, so the string is built from the two ends. 32 bytes hold
    // the shortest form of any double, which needs at most 24.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

// A ratio of a percentage as its decimal digits say it: 0.14 % is 0.0014,
// not the binary quotient's 0.0014000000000000002.
std::string Ratio(double percent)
{
    char buffer[32];
    // Twelve significant digits round away the error of the division, and the general format drops
    // trailing zeros: 50 gives 0.5.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, percent / 100, std::chars_format::general, 12);
    return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

// A quote or line break in a line's name would otherwise end the label early and spoil the text
// for the whole scrape: a"b comes out as a\"b.
std::string Escaped(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Gives the pairs without braces, so that callers can add a further label such as result or le.
// The key ("A", 5) gives line="A",address="5".
std::string Labels(const std::pair<std::string, int>& key)
{
    return "line=\"" + Escaped(key.first) + "\",address=\"" + std::to_string(key.second) + "\"";
}

// Must run once for each family, before its samples. The help text goes out unescaped, so it may
// hold no line break or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

std::string RenderMetrics(const Snapshot& s)
{
    std::string out;
    // Only an estimate that saves reallocations; a longer text still grows the string.
    out.reserve(600 + s.modules.size() * 1800);
    Family(out, "qz7731r_up", "gauge", "Whether the module answers: 0 after 3 missed polls in a row.");
    for (const auto& [key, m] : s.modules)
        out += "qz7731r_up{" + Labels(key) + "} " + (m.up ? "1" : "0") + "\n";
    // A module that stopped answering shows no value that could pass for a current one.
    Family(out, "qz7731r_temperature_celsius", "gauge", "Temperature the module measured, degrees Celsius.");
    for (const auto& [key, m] : s.modules) {
        if (m.up && m.last)
            out += "qz7731r_temperature_celsius{" + Labels(key) + "} " + Number(m.last->temperature) + "\n";
    }
    Family(out, "qz7731r_relative_humidity_ratio", "gauge", "Relative humidity the module measured, 0 to 1.");
    for (const auto& [key, m] : s.modules) {
        if (m.up && m.last)
            out += "qz7731r_relative_humidity_ratio{" + Labels(key) + "} " + Ratio(m.last->humidity) + "\n";
    }
    Family(out, "qz7731r_last_reading_timestamp_seconds", "gauge", "Unix time of the module's last good reading.");
    for (const auto& [key, m] : s.modules) {
        // There is no test of m.up here: the time stays visible for a silent module, so that the
        // age of its last reading can be seen to grow.
        if (m.last)
            out += "qz7731r_last_reading_timestamp_seconds{" + Labels(key) + "} " + Number(m.last->time) + "\n";
    }
    Family(out, "qz7731r_requests_total", "counter", "Requests sent to the module, by their outcome.");
    for (const auto& [key, m] : s.modules) {
        // Zero counts are written too, so each series exists before its first event. The index
        // ties m.requests to the order of kResultNames.
        for (std::size_t r = 0; r < kResultNames.size(); ++r)
            out += "qz7731r_requests_total{" + Labels(key) + ",result=\"" + kResultNames[r] + "\"} " +
                   std::to_string(m.requests[r]) + "\n";
    }
    Family(out, "qz7731r_response_seconds", "histogram",
           "Time from a request's first byte sent to its reply's last byte received, for replies that came.");
    for (const auto& [key, m] : s.modules) {
        const std::string labels = Labels(key);
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < kResponseBuckets.size(); ++b) {
            // The snapshot holds a separate count for each bucket, while the format wants running
            // totals: 2, 3, 0 come out as 2, 5, 5.
            cumulative += m.buckets[b];
            out += "qz7731r_response_seconds_bucket{" + labels + ",le=\"" + Number(kResponseBuckets[b]) + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        out += "qz7731r_response_seconds_bucket{" + labels + ",le=\"+Inf\"} " + std::to_string(m.responses) + "\n";
        out += "qz7731r_response_seconds_sum{" + labels + "} " + Number(m.responseSum) + "\n";
        out += "qz7731r_response_seconds_count{" + labels + "} " + std::to_string(m.responses) + "\n";
    }
    Family(out, "qz7731r_other_master_frames_total", "counter",
           "Frames on the line that the monitor did not ask for: another master's, dropped, never a reading.");
    for (const auto& [line, frames] : s.otherMasterFrames)
        out += "qz7731r_other_master_frames_total{line=\"" + Escaped(line) + "\"} " + std::to_string(frames) + "\n";
    if (s.mqttUsed) {
        Family(out, "qz7731r_mqtt_connected", "gauge", "Whether the monitor is connected to its MQTT broker.");
        out += std::string("qz7731r_mqtt_connected ") + (s.mqttConnected ? "1" : "0") + "\n";
        Family(out, "qz7731r_mqtt_queued_readings", "gauge", "Readings waiting for the MQTT broker to take them.");
        out += "qz7731r_mqtt_queued_readings " + std::to_string(s.mqttQueued) + "\n";
        Family(out, "qz7731r_mqtt_dropped_readings_total", "counter",
               "Readings dropped, oldest first, because the queue for the MQTT broker was full.");
        out += "qz7731r_mqtt_dropped_readings_total " + std::to_string(s.mqttDropped) + "\n";
    }
    return out;
}

bool WriteTextfile(const std::string& dir, const std::string& text)
{
    const std::string final = dir + "/qz7731r.prom";
    // In the same directory because a rename replaces a file in one step only within one file
    // system.
    const std::string temporary = dir + "/.qz7731r.prom.tmp";
    line::UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    if (const line::IoResult written = line::WriteAll(fd.Get(), std::span(text.data(), text.size())); !written.ok()) {
        // Closing and unlinking may both change errno, so the write's own error is put back last.
        fd.Reset();
        unlink(temporary.c_str());
        errno = written.error;
        return false;
    }
    // close() tells a write the file system put off (NFS, a full disk).
    if (close(fd.Release()) != 0 || std::rename(temporary.c_str(), final.c_str()) != 0) {
        // Saved before unlink can change it. The descriptor was released before close(), so the
        // UniqueFd does not close it a second time.
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

}  // namespace qz::monitor
