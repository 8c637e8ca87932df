// The texts that the window tells the operator; those of the input checks
// are shared with the command-line tool.
#pragma once

#include "protocol/texts.h"  // the texts of the input checks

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

}  // namespace qz::texts
