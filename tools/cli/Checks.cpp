/*
 * Turns a calibration text into the frame to send, refusing a value that the module's signed
 * 16-bit word cannot hold. CalibrationCommand judges the text first, and its refusal is passed on
 * behind the option's name. A value that fits but exceeds the advised range is accepted with a
 * warning.
 */
#include "tools/cli/Checks.h"

#include "protocol/commands.h"
#include "protocol/numbers.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qz::cli {

namespace {

// The word holds signed hundredths (two's complement).
constexpr long kWordLow = -32768;
constexpr long kWordHigh = 32767;
// What the window's labels advise: -5 to +5 degrees, -10 to +10 %RH.
constexpr std::array<long, 2> kAdvised = {500, 1000};

}  // namespace

std::string CheckCalibrationValue(int index, std::string_view text, const std::string& option,
                                  CalibrationValue& checked)
{
    const auto frame = CalibrationCommand(index, text);
    if (!frame)
        return option + "：" + frame.refusal;
    const CmdFrame& f = *frame.value;
    const long word = f[4] * 256L + f[5];
    // The value meant: the window puts a negative one in as value + 65536.
    const long meant = *ToSingle(text) < 0 ? word - 65536 : word;
    // A word of 40000 reads back as 40000 - 65536 = -25536: refused when the text was positive,
    // within range when it was negative.
    const long readBack = static_cast<std::int16_t>(static_cast<std::uint16_t>(word));
    if (meant < kWordLow || meant > kWordHigh)
        return option + " 的值超出模块的范围 " + std::to_string(kWordLow) + " 到 " + std::to_string(kWordHigh) +
               "：" + std::string(text) + " 会被模块读成 " + std::to_string(readBack) + "，命令未发送";
    // Filled in only after the last refusal, so a refused value leaves the caller's struct
    // untouched.
    checked.frame = f;
    checked.value = meant;
    checked.warning.clear();
    const long advised = kAdvised[static_cast<std::size_t>(index)];
    if (meant < -advised || meant > advised)
        checked.warning = "注意：" + option + " 的值 " + std::to_string(meant) + " 超出建议范围 -" +
                          std::to_string(advised) + " 到 " + std::to_string(advised) + "（" +
                          (index == 0 ? "即 -5 度到 +5 度" : "即 -10%RH 到 +10%RH") + "），仍然写入";
    return {};
}

}  // namespace qz::cli
