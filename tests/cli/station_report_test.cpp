// The station's report as text: its records in both formats, and what an
// existing report says about where a batch stands.
#include "tools/cli/StationReport.h"

#include <gtest/gtest.h>

namespace {

using qz::cli::Format;
using qz::cli::ReadReport;
using qz::cli::RecordLine;
using qz::cli::ReportHeader;
using qz::cli::StationRecord;

// A failed record that leaves temperature, humidity and the humidity calibration unset, to show
// how each format writes a missing value. Its port and reason hold the characters that need
// quoting or escaping.
StationRecord Failed()
{
    StationRecord r;
    r.time = "2026-12-31T16:05:09.042+08:00";
    r.port = "/dev/serial,odd \"name\"";
    r.adapter = "usb-FTDI_FT232R_A1-if00-port0";
    r.oldAddress = 1;
    r.newAddress = 6;
    r.tCalibration = -80;
    // The line break must not split a CSV record, which ends at its line end: CSV turns it into a
    // space, JSON escapes it.
    r.reason = "温度 45.00 超出范围 20:30\n第二行";
    return r;
}

TEST(StationReport, RecordsInBothFormatsQuoteWhatNeedsIt)
{
    // Unset values are empty fields here: two before -80 and one after it. Quotes inside a quoted
    // field are doubled.
    EXPECT_EQ(RecordLine(Format::Csv, Failed()),
              "2026-12-31T16:05:09.042+08:00,\"/dev/serial,odd \"\"name\"\"\",usb-FTDI_FT232R_A1-if00-port0,1,6,,,-80,,"
              "FAIL,\"温度 45.00 超出范围 20:30 第二行\"\n");
    // Unset values are null here, so every key is present in the record.
    EXPECT_EQ(RecordLine(Format::Json, Failed()),
              "{\"time\":\"2026-12-31T16:05:09.042+08:00\",\"port\":\"/dev/serial,odd \\\"name\\\"\","
              "\"adapter\":\"usb-FTDI_FT232R_A1-if00-port0\",\"old_address\":1,\"new_address\":6,"
              "\"temperature\":null,\"humidity\":null,\"t_calibration\":-80,\"h_calibration\":null,"
              "\"result\":\"FAIL\",\"reason\":\"温度 45.00 超出范围 20:30\\n第二行\"}\n");
}

TEST(StationReport, AReportWrittenByItselfReadsBack)
{
    for (const Format format : {Format::Csv, Format::Json}) {
        StationRecord passed = Failed();
        passed.passed = true;
        passed.reason.clear();
        passed.temperature = "24.20";
        passed.humidity = "60.00";
        // Only CSV starts with a header line; a JSON report is records from its first byte.
        std::string content = format == Format::Csv ? ReportHeader() : "";
        // Out of order on purpose: the highest passed address must be 9, the maximum, and not 7,
        // the last one written.
        for (const int address : {5, 9, 7}) {
            passed.newAddress = address;
            content += RecordLine(format, passed);
        }
        content += RecordLine(format, Failed());
        const auto state = ReadReport(content, format);
        EXPECT_EQ(state.error, "");
        EXPECT_EQ(state.highestPassed, 9);
        EXPECT_EQ(state.passed, 3);
        EXPECT_EQ(state.failed, 1);
        EXPECT_EQ(state.wholeLength, content.size());
        // A record cut short is not counted, and is where the whole ones end.
        const std::string cut = content + RecordLine(format, passed).substr(0, 40);
        // The 40 bytes added have no line end, so the whole length stops before them, and the
        // passed record they come from leaves the count at 3.
        EXPECT_EQ(ReadReport(cut, format).wholeLength, content.size());
        EXPECT_EQ(ReadReport(cut, format).passed, 3);
        // The other format is not this report.
        EXPECT_NE(ReadReport(content, format == Format::Csv ? Format::Json : Format::Csv).error, "");
    }
}

TEST(StationReport, ALineThatIsNoRecordStopsTheResume)
{
    const std::string header = ReportHeader();
    // Each line has its line end, so none can pass for a record cut short. The first has three
    // fields instead of eleven, the second a new address that is no number, the third a result
    // that is neither PASS nor FAIL.
    for (const std::string& line : {std::string("a,b,c\n"), std::string("x,COM1,,1,abc,25.00,60.00,,,PASS,\n"),
                                    std::string("x,COM1,,1,5,25.00,60.00,,,MAYBE,\n")})
        EXPECT_NE(ReadReport(header + line, Format::Csv).error, "") << line;
    EXPECT_EQ(ReadReport("", Format::Csv).error, "");
    // An empty report is no error, but it is told apart from one that already has its header.
    EXPECT_FALSE(ReadReport("", Format::Csv).hasHeader);
}

}  // namespace

#include "line/ErrnoText.h"

#include <cerrno>

namespace {

// Every errno reads in Chinese, for a device and for a file alike: never the
// system's English inside a Chinese sentence; the system's own text only
// under verbose.
TEST(ErrnoText, EveryErrorInChinese)
{
    using qz::line::ErrnoContext;
    for (const ErrnoContext context : {ErrnoContext::Device, ErrnoContext::File}) {
        // Runs from 1 to 133, the errno range of Linux. Numbers in it without a meaning of their
        // own, such as 41, must give a text too.
        for (int error = 1; error < 134; ++error) {
            const std::string text = qz::line::ErrorText(error, false, context);
            EXPECT_FALSE(text.empty()) << error;
            // Chinese characters in UTF-8 use no byte below 0x80, so a match can only be a Latin
            // letter.
            EXPECT_EQ(text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos)
                << error << ": " << text;
        }
    }
    EXPECT_EQ(qz::line::ErrorText(ENOSPC, false, ErrnoContext::File), "磁盘已满");
    EXPECT_EQ(qz::line::ErrorText(EISDIR, false, ErrnoContext::File), "这是一个文件夹，不是文件");
    // The same errno as above reads differently by context: a folder stands where a file or a
    // serial device was wanted.
    EXPECT_EQ(qz::line::ErrorText(EISDIR, false, ErrnoContext::Device), "这是一个文件夹，不是串口设备");
    EXPECT_EQ(qz::line::ErrorText(ENOENT, false, ErrnoContext::Device), "设备不存在");
    // The verbose text is searched, not compared whole, since the system's words are only a part
    // of it.
    EXPECT_NE(qz::line::ErrorText(ENOSPC, true, ErrnoContext::File).find("No space left on device"), std::string::npos);
}

}  // namespace
