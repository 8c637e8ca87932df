// The controls of the main window, as the layout builds them. Each widget's
// objectName is its control name ("txtValue(0)", "cmdSet(1)", "Combo1"...).
#pragma once

#include "window/DumpBox.h"

#include <array>

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace qz {

struct Controls {
    // 串口设置
    QComboBox* Combo1 = nullptr;
    QComboBox* Combo2 = nullptr;
    QPushButton* cmdCom = nullptr;
    // MODBUS设置
    QLineEdit* txtStationID = nullptr;
    QLineEdit* txtFunID = nullptr;
    QLineEdit* txtStartID = nullptr;
    QLineEdit* txtDataLength = nullptr;
    // 观察窗
    QFrame* PictureShow = nullptr;
    std::array<QLineEdit*, 2> txtValue{};
    // 二次开发命令观察窗口
    QLineEdit* txtCommand = nullptr;
    DumpBox* txtState = nullptr;
    // 运行状态指示
    QLabel* imgNotConnected = nullptr;
    QLabel* ImgYellow = nullptr;
    QLabel* imgConnected = nullptr;
    QLabel* lblErrCounter = nullptr;
    QLabel* lblCounter = nullptr;
    // 数据查询操作
    QLineEdit* txtTimerSet = nullptr;
    QPushButton* comDoOnce = nullptr;
    QPushButton* cmdOneM = nullptr;
    QPushButton* cmdStopOnce = nullptr;
    // 水份校准参数
    std::array<QLineEdit*, 2> txtsetValue{};
    std::array<QPushButton*, 2> cmdSet{};
    // 显示修正值
    QLineEdit* txtTAdj = nullptr;
    QLineEdit* txtHAdj = nullptr;
    // 设备ID修改操作
    std::array<QLineEdit*, 2> txtSetID{};
    QPushButton* cmdChangeID = nullptr;
    QPushButton* cmdReadAdd = nullptr;
    // The groups, in the window's order: left column, then right column.
    QGroupBox* Frame1 = nullptr;  // 串口设置
    QGroupBox* Frame2 = nullptr;  // MODBUS设置
    QGroupBox* Frame3 = nullptr;  // 观察窗
    QGroupBox* Frame4 = nullptr;  // 二次开发命令观察窗口
    QGroupBox* Frame5 = nullptr;  // 运行状态指示
    QGroupBox* Frame6 = nullptr;  // 数据查询操作
    QGroupBox* Frame7 = nullptr;  // 水份校准参数
    QGroupBox* Frame8 = nullptr;  // 显示修正值
    QGroupBox* Frame9 = nullptr;  // 设备ID修改操作(子功能号0x0B )
    QWidget* Picture2 = nullptr;  // holds the three lamp images
    QWidget* Line1 = nullptr;     // the stroke between the two counters
};

// Builds every group and control of the window onto `form` (whose client
// area it sizes to 650 x 516 at 96 dpi) and returns the handles the
// operator's actions use. Captions and initial texts are the window's own.
Controls BuildLayout(QWidget* form);

}  // namespace qz
