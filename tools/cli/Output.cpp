/*
 * Formats readings as text for Plain, CSV and JSON; Header and Row must agree on the CSV columns
 * and on whether time is among them.
 */
#include "tools/cli/Output.h"


namespace qz::cli {

std::string Header(Format format, bool timed)
{
    if (format != Format::Csv)
        return {};
    return timed ? "time,temperature,humidity\n" : "temperature,humidity\n";
}

std::string Row(Format format, const std::string& time, const Values& values)
{
    // A missing value is "-" in plain text, an empty field in CSV and null in JSON, so columns
    // keep their places: 21.50 without humidity gives "21.50 -" or "21.50,".
    std::string line;
    switch (format) {
    case Format::Plain:
        line = time;
        for (const auto& value : values) {
            if (!line.empty())
                line += ' ';
            line += value.value_or("-");
        }
        break;
    case Format::Csv:
        line = time.empty() ? "" : time + ",";
        line += values[0].value_or("") + "," + values[1].value_or("");
        break;
    case Format::Json:
        line = "{";
        if (!time.empty())
            line += "\"time\":\"" + time + "\",";
        // The texts are numbers ("#0.00", or 0 for FFFF): valid JSON as they stand.
        line += "\"temperature\":" + values[0].value_or("null") + ",\"humidity\":" +
                values[1].value_or("null") + "}";
        break;
    }
    return line + "\n";
}

}  // namespace qz::cli
