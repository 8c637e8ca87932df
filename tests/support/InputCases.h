// The operator's input checks as one table of texts and outcomes, run by the
// window's tests through its boxes and buttons and by the command-line
// tool's tests through its arguments: both must refuse the same texts with
// the same words and send the same frames.
#pragma once

#include "protocol/frames.h"

#include <string>
#include <vector>

namespace qz::test {

// A refusal of "" means the command goes on (for the query: to the port).
struct QueryCheckCase {
    const char* station;
    const char* function;
    const char* length;
    const char* start;
    const char* refusal;
};

inline const std::vector<QueryCheckCase>& QueryCheckCases()
{
    static const std::vector<QueryCheckCase> cases{
        {"", "3", "2", "0", "你输入的设备地址格式有误!"},
        {"", "x", "x", "x", "你输入的设备地址格式有误!"},
        {"1", "x", "x", "x", "你输入的功能码格式有误!"},
        {"1", "3", "x", "x", "你输入的数据长度格式有误!"},
        {"1", "3", "2", "x", "你输入的起始地址格式有误!"},
        {"1", "3", "3", "0", "你输入的数据长度格式有误,正确的值应该为1-2!"},
        {"1", "3", "2.9", "0", ""},
        {"1", "3", "0", "0", ""},
    };
    return cases;
}

// echo: the command echo of the frame sent, when there is no refusal.
struct AddressCheckCase {
    const char* current;
    const char* next;
    const char* refusal;
    std::string echo;
};

inline const std::vector<AddressCheckCase>& AddressCheckCases()
{
    static const std::vector<AddressCheckCase> cases{
        {"", "0", "你输入的原设备地址格式有误!", ""},
        {"1", "x", "你输入的目标设备地址格式有误!", ""},
        {"1", "1", "目标地址与当前地址相同，操作无效!", ""},
        {"1.7", "1.2", "目标地址与当前地址相同，操作无效!", ""},
        {"0.5", "3", "请指定正确的设备地址，正确值范围为1-35", ""},
        {"3", "0.5", "请指定正确的设备地址，正确值范围为1-35", ""},
        {"1", "36", "请指定正确的设备地址，正确值范围为1-35!", ""},
        {"300", "5", "原设备地址超出0-255的范围，命令未发送!", ""},
        {"-3", "5", "原设备地址超出0-255的范围，命令未发送!", ""},
        {"5", "-3", "目标设备地址不能为负数，命令未发送!", ""},
        {"1", "35.9", "", CommandEcho(ChangeAddressFrame(1, 35))},
        {"100", "5", "", CommandEcho(ChangeAddressFrame(100, 5))},
        {"1", "2", "", CommandEcho(ChangeAddressFrame(1, 2))},
    };
    return cases;
}

// index 0 temperature, 1 humidity.
struct CalibrationCheckCase {
    int index;
    const char* value;
    const char* refusal;
    const char* echo;
};

inline const std::vector<CalibrationCheckCase>& CalibrationCheckCases()
{
    static const std::vector<CalibrationCheckCase> cases{
        {0, "-80", "", "FA 06 0A 00 FF B0 DF DD "},
        {1, "200", "", "FA 06 0A 02 00 C8 3F CF "},
        {0, "-1.5", "", "FA 06 0A 00 FF FE 5F E9 "},
        {0, "-65535", "", "FA 06 0A 00 00 01 5E 59 "},
        {0, "1", "", "FA 06 0A 00 00 01 5E 59 "},
        {0, "65535.5", "你输入的值有误!", ""},
        {1, "-65535.5", "你输入的值有误!", ""},
        {0, "1e39", "你输入的值有误!", ""},
        {0, "abc", "你输入的值不是有效的数字，命令未发送!", ""},
        {1, "", "你输入的值不是有效的数字，命令未发送!", ""},
        {0, "-0.25", "-0.5到0之间的负值无法发送，请输入0，命令未发送!", ""},
    };
    return cases;
}

}  // namespace qz::test
