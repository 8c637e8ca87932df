// The texts that the window tells the operator.
#pragma once

namespace qz::texts {

inline constexpr char kAppTitle[] = "QZ7731RVelmo温湿度传感器工具软件";
// The one button of every message box.
inline constexpr char kOk[] = "确定";

// Port settings
inline constexpr char kChoosePort[] = "请选择端口";
inline constexpr char kPortInUse[] = "所选的串行端口已被其他设备所使用!";
inline constexpr char kPortInUseTitle[] = "系统信息";
inline constexpr char kSaved[] = "串口设置保存成功";
inline constexpr char kSavedTitle[] = "系统提示";
inline constexpr char kStartupPortPrefix[] = "请检查串口端口,串口端口";
inline constexpr char kStartupPortSuffix[] = "无法打开!";
inline constexpr char kStartupPortTitle[] = "KXDP系统出错提示";

// Measurement query and polling
inline constexpr char kBadStation[] = "你输入的设备地址格式有误!";
inline constexpr char kBadFunction[] = "你输入的功能码格式有误!";
inline constexpr char kBadLength[] = "你输入的数据长度格式有误!";
inline constexpr char kBadStart[] = "你输入的起始地址格式有误!";
inline constexpr char kLengthAbove2[] = "你输入的数据长度格式有误,正确的值应该为1-2!";
inline constexpr char kPortClosed[] = "打开串口出错，请确定串口是否已被占用";
inline constexpr char kIntervalNotNumber[] = "你输入的定时时长格式有误，应该为数字，值范围为100-60000!";
inline constexpr char kIntervalOutOfRange[] = "你输入的定时时长格式有误，应该为数字，值范围为50-60000!";

// Address and calibration
inline constexpr char kBadOldAddress[] = "你输入的原设备地址格式有误!";
inline constexpr char kBadNewAddress[] = "你输入的目标设备地址格式有误!";
inline constexpr char kAddressZero[] = "请指定正确的设备地址，正确值范围为1-35";
inline constexpr char kSameAddress[] = "目标地址与当前地址相同，操作无效!";
inline constexpr char kAddressAbove35[] = "请指定正确的设备地址，正确值范围为1-35!";
inline constexpr char kBadCalibration[] = "你输入的值有误!";
// Values that pass the checks above but fit no byte of the frame: nothing
// is sent, and the operator is told why.
inline constexpr char kOldAddressNoByte[] = "原设备地址超出0-255的范围，命令未发送!";
inline constexpr char kNewAddressNoByte[] = "目标设备地址不能为负数，命令未发送!";
inline constexpr char kCalibrationNotNumber[] = "你输入的值不是有效的数字，命令未发送!";
inline constexpr char kCalibrationNoEncoding[] = "-0.5到0之间的负值无法发送，请输入0，命令未发送!";

}  // namespace qz::texts
