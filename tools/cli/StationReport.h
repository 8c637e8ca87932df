// The production-line station's report: one record per module, as CSV with
// a header or as JSON Lines, each record put on the disk before the next
// module; and what an existing report says about where the batch stands.
#pragma once

#include "line/UniqueFd.h"

#include "tools/cli/Options.h"

#include <optional>
#include <set>
#include <string>

namespace qz::cli {

struct StationRecord {
    std::string time;
    std::string port;
    std::string adapter;                 // the device's /dev/serial/by-id name, or empty
    std::optional<int> oldAddress;
    std::optional<int> newAddress;
    std::optional<std::string> temperature;  // as the window shows it ("#0.00")
    std::optional<std::string> humidity;
    std::optional<long> tCalibration;    // the value the module was sent
    std::optional<long> hCalibration;
    bool passed = false;
    std::string reason;                  // why it failed; empty for a pass
};

// The CSV header line, newline included.
std::string ReportHeader();
// One record as one line (CSV or JSON), newline included.
std::string RecordLine(Format format, const StationRecord& record);

// Where a report stands: its whole records and the highest address that a
// passed module of it holds.
struct ReportState {
    int highestPassed = 0;  // 0: none passed
    int passed = 0;
    int failed = 0;
    // The addresses that passed modules were given (old address not the
    // new one): a module found at one of them was commissioned already.
    std::set<int> given;
    bool crlf = false;          // its lines end in CR LF (saved by a spreadsheet)
    std::size_t bom = 0;        // bytes of a UTF-8 BOM before the header
    bool hasHeader = false;     // CSV: the header is there
    std::size_t wholeLength = 0;  // bytes up to the end of the last whole line
    std::string error;          // not a report of this format; the reason
};

// Reads a report's content. A last line without its newline is a record cut
// short (the program was killed while writing it): not counted, and
// wholeLength stops before it.
ReportState ReadReport(const std::string& content, Format format);

// The report file, held for one station: a second station on the same
// report is refused, as two would hand out the same addresses.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Opens or creates it, reads where it stands, cuts a record cut short
    // and writes the header of a new CSV report. False with Error() set.
    bool Open(const std::string& path, Format format);
    const ReportState& State() const { return state_; }
    // What Open cut off the end (a record cut short), in bytes.
    std::size_t CutBytes() const { return cut_; }
    const std::string& Error() const { return error_; }

    // Writes the record whole and puts it on the disk; false with Error().
    bool Append(const StationRecord& record);

private:
    bool WriteAll(const std::string& text);
    bool Fail(const std::string& what, int error);

    line::UniqueFd fd_;
    Format format_ = Format::Csv;
    ReportState state_;
    std::size_t cut_ = 0;
    std::string error_;
};

}  // namespace qz::cli
