/*
 * Keeps the station's report on disk, as CSV or JSON Lines, and reads it back so that a later
 * batch can carry on from it. Open comes first: it locks the file, has ReadReport turn the content
 * into a ReportState, cuts off an unfinished last line and adds a missing CSV header. The station
 * takes its next address, its module count and the addresses already given from that state. Append
 * then turns each record into one line and hands it to WriteAll, which reports success only after
 * fsync.
 */
#include "tools/cli/StationReport.h"

#include "line/ErrnoText.h"
#include "line/Io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::cli {

namespace {

// Field positions count from 0 in the order of ReportHeader: time is 0, old_address 3, result 9
// and reason 10, which makes 11. A new column must go into the header, both branches of RecordLine
// and these constants together.
constexpr std::size_t kFields = 11;
constexpr std::size_t kOldAddressField = 3;
constexpr std::size_t kNewAddressField = 4;
constexpr std::size_t kResultField = 9;

// One record is one line, so that a record cut short is known by its
// missing newline: a line break inside a field becomes a space.
std::string CsvField(const std::string& text)
{
    // Only a comma, a quote or a line break calls for quoting; a"b is then written as "a""b",
    // which CsvFields undoes.
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c == '\n' || c == '\r' ? ' ' : c;
    }
    return quoted + "\"";
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and land among the control
    // characters below 0x20.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

template <typename T>
std::string NumberOr(const std::optional<T>& value, const char* none)
{
    return value ? std::to_string(*value) : none;
}

// The fields of one CSV line; none when its quotes do not close.
std::optional<std::vector<std::string>> CsvFields(std::string_view line)
{
    // Starts with one field and adds one per comma outside quotes, so a trailing comma yields an
    // empty last field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote; the index skips its
            // second half, which would otherwise close the field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    if (quoted)
        return std::nullopt;
    return fields;
}

// The value of a key that this program writes: the text after "key": up to
// the next comma or brace (a number, null, or a string without commas).
std::optional<std::string> JsonValue(std::string_view line, std::string_view key)
{
    // The quotes and colon keep a key from matching inside a text: JsonString writes a quote there
    // as \", so the characters never line up with this pattern.
    const std::string pattern = "\"" + std::string(key) + "\":";
    const auto at = line.find(pattern);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto from = at + pattern.size();
    const auto end = line.find_first_of(",}", from);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(line.substr(from, end - from));
}

// One record's addresses and result; false when the line is not a record.
bool TakeRecord(ReportState& state, const std::string& oldAddress, const std::string& newAddress,
                const std::string& result)
{
    const bool passed = result == "PASS";
    if (!passed && result != "FAIL")
        return false;
    if (passed) {
        // The address is checked before anything is counted, so a refused line leaves the state as
        // it was.
        const auto address = WholeNumber(newAddress, 1, 255);
        if (!address)
            return false;
        ++state.passed;
        // The station goes on from highestPassed + 1, so a recheck at a lower address must not
        // bring it down.
        state.highestPassed = std::max(state.highestPassed, static_cast<int>(*address));
        // Only a module that was moved counts as given: 1 to 5 adds 5, while 5 to 5 adds nothing.
        // The station treats a module found at a given address as a recheck and lets it keep that
        // address.
        if (WholeNumber(oldAddress, 0, 255) != address)
            state.given.insert(static_cast<int>(*address));
    } else {
        ++state.failed;
    }
    return true;
}

}  // namespace

std::string ReportHeader()
{
    return "time,port,adapter,old_address,new_address,temperature,humidity,t_calibration,h_calibration,result,reason\n";
}

std::string RecordLine(Format format, const StationRecord& r)
{
    const char* result = r.passed ? "PASS" : "FAIL";
    if (format == Format::Json) {
        // Readings are the window's texts, numbers as they stand.
        return "{\"time\":" + JsonString(r.time) + ",\"port\":" + JsonString(r.port) +
               ",\"adapter\":" + JsonString(r.adapter) + ",\"old_address\":" + NumberOr(r.oldAddress, "null") +
               ",\"new_address\":" + NumberOr(r.newAddress, "null") +
               ",\"temperature\":" + r.temperature.value_or("null") + ",\"humidity\":" + r.humidity.value_or("null") +
               ",\"t_calibration\":" + NumberOr(r.tCalibration, "null") +
               ",\"h_calibration\":" + NumberOr(r.hCalibration, "null") + ",\"result\":\"" + result +
               "\",\"reason\":" + JsonString(r.reason) + "}\n";
    }
    // Numbers and readings go in without quoting, and a missing one leaves its field empty, so the
    // line still has all its fields.
    return CsvField(r.time) + "," + CsvField(r.port) + "," + CsvField(r.adapter) + "," + NumberOr(r.oldAddress, "") +
           "," + NumberOr(r.newAddress, "") + "," + r.temperature.value_or("") + "," + r.humidity.value_or("") + "," +
           NumberOr(r.tCalibration, "") + "," + NumberOr(r.hCalibration, "") + "," + result + "," +
           CsvField(r.reason) + "\n";
}

// Why a first line is not the header: the first field that differs, or the count.
std::string HeaderMismatch(std::string_view line)
{
    const auto fields = CsvFields(line);
    // The header's newline is dropped because CsvFields would make it part of the last name.
    const auto expected = *CsvFields(std::string_view(ReportHeader()).substr(0, ReportHeader().size() - 1));
    if (!fields)
        return "引号没有闭合";
    for (std::size_t i = 0; i < std::min(fields->size(), expected.size()); ++i) {
        if ((*fields)[i] != expected[i])
            return "第 " + std::to_string(i + 1) + " 个字段是“" + (*fields)[i].substr(0, 40) + "”，应为“" + expected[i] +
                   "”";
    }
    // Reached when the fields present in both agree, for example when a column is missing at the
    // end.
    return "有 " + std::to_string(fields->size()) + " 个字段，应为 " + std::to_string(expected.size()) + " 个（" +
           std::string(ReportHeader().substr(0, ReportHeader().size() - 1)) + "）";
}

// Reads whole lines only; text after the last newline is left out of the state. The first line
// that is not a record sets the error and ends the reading, so the counts are then partial.
ReportState ReadReport(const std::string& content, Format format)
{
    ReportState state;
    const std::string header = ReportHeader();
    // A spreadsheet that saved the report put a BOM before it and CR LF after each line.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    state.bom = content.rfind(kBom, 0) == 0 ? kBom.size() : 0;
    std::size_t at = state.bom;
    int number = 0;
    for (std::size_t end; (end = content.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string_view line(content.data() + at, end - at);
        ++number;
        // Moves on with each newline found. With 500 bytes and the last newline at offset 449 it
        // ends at 450, and Open cuts the other 50.
        state.wholeLength = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            // The first line alone decides whether Append writes CR LF; a CR on a later line is
            // just removed.
            state.crlf = state.crlf || number == 1;
        }
        if (line.empty())
            continue;
        bool ok = false;
        if (format == Format::Csv) {
            if (number == 1) {
                state.hasHeader = std::string(line) + "\n" == header;
                if (!state.hasHeader) {
                    state.error = "第 1 行不是报告的标题行（CSV）：" + HeaderMismatch(line);
                    return state;
                }
                continue;
            }
            const auto fields = CsvFields(line);
            ok = fields && fields->size() == kFields &&
                 TakeRecord(state, (*fields)[kOldAddressField], (*fields)[kNewAddressField], (*fields)[kResultField]);
        } else {
            const auto old = JsonValue(line, "old_address");
            const auto address = JsonValue(line, "new_address");
            const auto result = JsonValue(line, "result");
            // The line is not empty here, so front and back are valid. The result still has its
            // quotes, and substr strips them: "PASS" in quotes becomes PASS.
            ok = line.front() == '{' && line.back() == '}' && address && result && result->size() >= 2 &&
                 TakeRecord(state, old.value_or(""), *address, result->substr(1, result->size() - 2));
        }
        if (!ok) {
            state.error = "第 " + std::to_string(number) + " 行不是本工具写的记录（" +
                          (format == Format::Csv ? "CSV" : "JSON Lines") + "）";
            return state;
        }
    }
    return state;
}

ReportFile::~ReportFile() = default;

bool ReportFile::Open(const std::string& path, Format format)
{
    format_ = format;
    // O_APPEND puts each write at the end of the file, wherever reading left the offset.
    fd_.Reset(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd_) {
        error_ = "报告文件无法打开：" + path + "：" + line::ErrorText(errno, false, line::ErrnoContext::File);
        return false;
    }
    // Taken before the content is read, so that two stations cannot resume from the same state and
    // give out the same addresses. LOCK_NB refuses at once instead of waiting for the other batch
    // to end.
    if (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        error_ = errno == EWOULDBLOCK ? "报告文件正被另一个工位使用：" + path
                                      : "报告文件无法加锁：" + path + "：" + line::ErrorText(errno, false, line::ErrnoContext::File);
        return false;
    }
    struct stat st {};
    if (fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = "报告文件不是普通文件：" + path;
        return false;
    }
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    const line::IoResult got = line::ReadAll(fd_.Get(), std::span(content.data(), content.size()), 0);
    // A read that ends early without an error has no error number of its own, so EIO stands in for
    // the message.
    if (!got.ok() || got.done < content.size()) {
        error_ = "报告文件无法读取：" + path + "：" +
                 line::ErrorText(got.ok() ? EIO : got.error, false, line::ErrnoContext::File);
        return false;
    }
    state_ = ReadReport(content, format);
    // Comes before the cut and the header below, so a report refused here is not changed.
    if (!state_.error.empty()) {
        error_ = "报告文件 " + path + " 无法续写：" + state_.error;
        return false;
    }
    if (state_.wholeLength < content.size()) {
        cut_ = content.size() - state_.wholeLength;
        if (ftruncate(fd_.Get(), static_cast<off_t>(state_.wholeLength)) != 0 || fsync(fd_.Get()) != 0) {
            error_ = "报告文件末尾的不完整记录无法删去：" + path + "：" + line::ErrorText(errno, false, line::ErrnoContext::File);
            return false;
        }
    }
    // Also true when the header itself was cut short: no whole line was left, the file is now
    // empty, and it gets a new header.
    if (format == Format::Csv && !state_.hasHeader) {
        if (!WriteAll(ReportHeader()))
            return false;
    }
    if (st.st_size == 0) {
        // A new file's name is on the disk too, not only its first record.
        const auto slash = path.rfind('/');
        // The folder for a.csv is ".", for /a.csv it is "/", and for out/a.csv it is out.
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return true;
}

bool ReportFile::Fail(const std::string& what, int error)
{
    error_ = what + line::ErrorText(error, false, line::ErrnoContext::File);
    return false;
}

bool ReportFile::WriteAll(const std::string& text)
{
    // One write for the whole record where the system allows, so that a
    // kill leaves it whole or absent.
    const off_t before = lseek(fd_.Get(), 0, SEEK_END);
    // The line:: prefix is needed, as the plain name would mean this method itself.
    const line::IoResult r = line::WriteAll(fd_.Get(), std::span(text.data(), text.size()));
    int error = r.error;
    const std::size_t done = r.done;
    if (error == 0 && fsync(fd_.Get()) == 0)
        return true;
    // Saved before ftruncate and fsync below can overwrite errno; the message must tell the first
    // failure.
    if (error == 0)
        error = errno;
    // A full disk took part of it: the fragment goes at once, not at the next resume.
    if (before >= 0 && ftruncate(fd_.Get(), before) == 0)
        fsync(fd_.Get());
    // Fewer bytes than asked means the write failed; all bytes written means the fsync did.
    return Fail(done < text.size() ? "报告写入失败：" : "报告写入磁盘失败：", error);
}

// Leaves state_ as Open read it; the batch keeps its own counts. On false the station stops, with
// the cause in the error text.
bool ReportFile::Append(const StationRecord& record)
{
    std::string line = RecordLine(format_, record);
    if (state_.crlf)
        line.insert(line.size() - 1, "\r");
    return WriteAll(line);
}

}  // namespace qz::cli
