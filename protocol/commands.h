// The operator's input checks of the four commands and the frames built
// from texts that passed them. The window and the command-line tool both
// call these, so that they refuse the same texts with the same words and
// send the same bytes for the same texts.
#pragma once

#include "protocol/frames.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz {

// The line rates the module takes: 4800, 9600, 14400, 19200.
constexpr bool IsModuleRate(long baud) { return baud == 4800 || baud == 9600 || baud == 14400 || baud == 19200; }

// What a command goes on with, or why it stops: `refusal` is the text the
// operator is told (one of qz::texts), set exactly when `value` is empty.
template <typename T>
struct Checked {
    std::optional<T> value;
    const char* refusal = nullptr;

    static Checked Refused(const char* text) { return {std::nullopt, text}; }
    explicit operator bool() const { return value.has_value(); }
};

// ---------------------------------------------------------- measurement query

// The texts of the four boxes of the group "MODBUS设置".
struct QueryTexts {
    std::string_view station;
    std::string_view function;
    std::string_view length;
    std::string_view start;
};

// The checks that stop a query before anything happens, in the window's
// order (station, function, length, start, then a length above 2); the
// first refusal, or nullptr when the query may go on.
const char* CheckQuery(const QueryTexts& texts);

// The frame of texts that passed CheckQuery. A number that fits no byte
// after its conversion goes out as 0 (the query passes such a step over);
// the function code is rounded directly, the others lose their fraction
// first.
CmdFrame QueryFrameFor(const QueryTexts& texts);

// The polling interval in milliseconds: a number whose whole part is 50
// to 60000, rounded half to even.
Checked<std::int32_t> CheckInterval(std::string_view text);

// ---------------------------------------------------------- change address

struct AddressTexts {
    std::string_view current;  // the module's address now
    std::string_view next;     // the address it is to take
};

// The first two checks: both texts are numbers.
const char* CheckAddressTexts(const AddressTexts& texts);
// The address rules on whole parts that come next: neither 0, not the
// same, the new one at most 35.
const char* CheckAddressRules(const AddressTexts& texts);
// The frame of texts that passed both, or why their numbers fit no byte.
Checked<CmdFrame> ChangeAddressFrameFor(const AddressTexts& texts);
// All of the above in order, for a caller with nothing to do between them.
Checked<CmdFrame> ChangeAddressCommand(const AddressTexts& texts);

// ---------------------------------------------------------- calibration

// The value of a calibration text: a single-precision number from -65535
// to 65535.
Checked<float> CheckCalibration(std::string_view text);
// The frame for index 0 (temperature) or 1 (humidity), or why the value
// has no encoding.
Checked<CmdFrame> CalibrationFrameFor(int index, float value);
// Both in order.
Checked<CmdFrame> CalibrationCommand(int index, std::string_view text);

}  // namespace qz
