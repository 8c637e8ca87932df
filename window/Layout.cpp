// The main window's groups and controls, built from tables: one row per
// control with its kind, name, container, place in twips, caption or initial
// text and the options that carry meaning. Places are measured inside the
// container: from a group's outer corner, inside a panel's border.
#include "serial/PortList.h"
#include "window/Controls.h"
#include "window/Lamp.h"
#include "window/Pictures.h"
#include "window/SlantedLine.h"
#include "window/Texts.h"

#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleFactory>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <span>

namespace qz {

namespace {

enum class Kind {
    Group,         // framed box with a caption
    Label,
    TextBox,       // one line
    MultiLineBox,  // with a vertical scroll bar
    Button,
    ComboBox,      // drop-down list the operator may also type into
    Panel,         // picture box with the ordinary sunken border and a back colour
    PlainPanel,    // picture box without border
    Lamp,          // image that stretches its 16 x 16 disc
};

enum class Face {
    Window,      // the window's default font
    FixedPitch,  // half-width spaces, so a run of spaces leaves room for a box
    Song36,      // the reading boxes
    Perpetua18,  // the reading names and units
};

enum Option : unsigned {
    kNone = 0,
    kCentred = 1u << 0,
    kWordWrap = 1u << 1,
};

struct Twips {
    int left, top, width, height;
};

struct Row {
    Kind kind;
    const char* name;
    const char* container;  // group or panel; nullptr for the window itself
    Twips place;
    const char* text = "";  // caption or initial text
    unsigned options = kNone;
    QRgb colour = 0;  // a label's text, a panel's back, a lamp's disc; 0 keeps the default
    Face face = Face::Window;
    const char* toolTip = nullptr;
};

constexpr QRgb kRed = 0xFFFF0000;        // &H000000FF&
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kLightGrey = 0xFFE0E0E0;  // &H00E0E0E0&
constexpr QRgb kLampRed = 0xFFE00000;
constexpr QRgb kLampYellow = 0xFFFFD000;
constexpr QRgb kLampGreen = 0xFF00C000;

constexpr char kLampTip[] = "数据采集通讯状态指示";
constexpr char kRange0[] =
    "值范围为：-500-500                                                即调整范围：-5度到+5度";
constexpr char kRange1[] =
    "值范围为：-1000-1000                                                即调整范围：-10%RH到+10%RH";

// Containers come before what they hold.
constexpr Row kRows[] = {
    // Groups: left column, then right column.
    {Kind::Group, "Frame1", nullptr, {0, 0, 5835, 660}, "串口设置"},
    {Kind::Group, "Frame2", nullptr, {0, 720, 5775, 735}, "MODBUS设置"},
    {Kind::Group, "Frame3", nullptr, {0, 1800, 5895, 3495}, "观察窗"},
    {Kind::Group, "Frame4", nullptr, {0, 5400, 5895, 1935}, "二次开发命令观察窗口"},
    {Kind::Group, "Frame5", nullptr, {6000, 0, 3615, 615}, "运行状态指示"},
    {Kind::Group, "Frame6", nullptr, {6000, 720, 3615, 975}, "数据查询操作"},
    {Kind::Group, "Frame7", nullptr, {6000, 1800, 3615, 3255}, "水份校准参数"},
    {Kind::Group, "Frame8", nullptr, {6000, 5160, 3615, 1095}, "显示修正值"},
    {Kind::Group, "Frame9", nullptr, {6000, 6360, 3615, 975}, "设备ID修改操作(子功能号0x0B )"},

    // 串口设置
    {Kind::Label, "Label3", "Frame1", {120, 240, 615, 255}, "串口号"},
    {Kind::ComboBox, "Combo1", "Frame1", {720, 240, 1095, 300}, "COM4"},
    {Kind::Label, "Label5(2)", "Frame1", {2040, 240, 615, 255}, "波特率"},
    {Kind::ComboBox, "Combo2", "Frame1", {2640, 240, 1095, 300}, "19200"},
    {Kind::Button, "cmdCom", "Frame1", {4560, 220, 1095, 375}, "保存设置"},

    // MODBUS设置
    {Kind::Label, "Label8(0)", "Frame2", {120, 360, 855, 255}, "设备地址"},
    {Kind::TextBox, "txtStationID", "Frame2", {840, 360, 495, 270}, "2", kCentred},
    {Kind::Label, "Label8(3)", "Frame2", {1560, 360, 855, 255}, "功 能 码"},
    {Kind::TextBox, "txtFunID", "Frame2", {2280, 360, 495, 270}, "3", kCentred},
    {Kind::Label, "Label8(1)", "Frame2", {2880, 360, 855, 255}, "超始地址"},
    {Kind::TextBox, "txtStartID", "Frame2", {3600, 360, 495, 270}, "0", kCentred},
    {Kind::Label, "Label8(2)", "Frame2", {4320, 360, 735, 255}, "数据长度"},
    {Kind::TextBox, "txtDataLength", "Frame2", {5040, 360, 495, 270}, "2", kCentred},

    // 观察窗
    {Kind::Panel, "PictureShow", "Frame3", {120, 240, 5655, 3135}, "", kNone, kLightGrey},
    {Kind::Label, "lblDanWei(2)", "PictureShow", {120, 480, 1455, 495}, "温度值", kNone, kBlack, Face::Perpetua18},
    {Kind::TextBox, "txtValue(0)", "PictureShow", {1680, 240, 2895, 915}, "0", kCentred, 0, Face::Song36},
    {Kind::Label, "lblDanWei(0)", "PictureShow", {4680, 720, 495, 495}, "℃", kNone, kRed, Face::Perpetua18},
    {Kind::Label, "lblDanWei(1)", "PictureShow", {120, 1680, 1455, 495}, "湿度值", kNone, kBlack, Face::Perpetua18},
    {Kind::TextBox, "txtValue(1)", "PictureShow", {1680, 1440, 2895, 915}, "0", kCentred, 0, Face::Song36},
    {Kind::Label, "lblDanWei(3)", "PictureShow", {4680, 1920, 495, 495}, "%", kNone, kRed, Face::Perpetua18},

    // 二次开发命令观察窗口
    {Kind::Label, "Label7", "Frame4", {120, 240, 855, 255}, "发送命令:"},
    {Kind::TextBox, "txtCommand", "Frame4", {960, 240, 4575, 315}, ""},
    {Kind::MultiLineBox, "txtState", "Frame4", {120, 600, 5415, 1095}, ""},

    // 运行状态指示 (Line1 is in kLines)
    {Kind::PlainPanel, "Picture2", "Frame5", {120, 240, 900, 255}},
    {Kind::Lamp, "imgNotConnected", "Picture2", {360, 0, 225, 240}, "", kNone, kLampRed, Face::Window, kLampTip},
    {Kind::Lamp, "ImgYellow", "Picture2", {360, 0, 240, 240}, "", kNone, kLampYellow, Face::Window, kLampTip},
    {Kind::Lamp, "imgConnected", "Picture2", {360, 0, 240, 240}, "", kNone, kLampGreen, Face::Window, kLampTip},
    {Kind::Label, "lblErrCounter", "Frame5", {1200, 240, 855, 255}, "0", kCentred, 0, Face::Window, "误码率"},
    {Kind::Label, "lblCounter", "Frame5", {2280, 240, 735, 255}, "0", kCentred, 0, Face::Window, "测试统计"},

    // 数据查询操作
    {Kind::Label, "Label8(4)", "Frame6", {120, 240, 1215, 255}, "定时时长(ms)"},
    {Kind::TextBox, "txtTimerSet", "Frame6", {1380, 180, 615, 270}, "1000"},
    {Kind::Button, "comDoOnce", "Frame6", {240, 480, 795, 375}, "单次"},
    {Kind::Button, "cmdOneM", "Frame6", {1320, 480, 795, 375}, "循环"},
    {Kind::Button, "cmdStopOnce", "Frame6", {2400, 480, 615, 375}, "停止"},

    // 水份校准参数
    {Kind::Label, "lblsetValue(0)", "Frame7", {120, 360, 975, 255}, "温度校正值"},
    {Kind::TextBox, "txtsetValue(0)", "Frame7", {1320, 360, 975, 270}, "-80", kCentred},
    {Kind::Button, "cmdSet(0)", "Frame7", {2400, 360, 975, 255}, "设置"},
    {Kind::Label, "Label2(1)", "Frame7", {120, 960, 3015, 615}, kRange0, kWordWrap, kRed},
    {Kind::Label, "lblsetValue(1)", "Frame7", {120, 2040, 1215, 255}, "湿度校正值"},
    {Kind::TextBox, "txtsetValue(1)", "Frame7", {1320, 2040, 975, 270}, "200", kCentred},
    {Kind::Button, "cmdSet(1)", "Frame7", {2400, 2040, 975, 255}, "设置"},
    {Kind::Label, "Label2(2)", "Frame7", {120, 2400, 3015, 615}, kRange1, kWordWrap, kRed},

    // 显示修正值
    {Kind::Label, "Label10", "Frame8", {240, 360, 1455, 255}, "温度误差校正值"},
    {Kind::TextBox, "txtTAdj", "Frame8", {1800, 360, 735, 270}, "0", kCentred},
    {Kind::Label, "Label11", "Frame8", {240, 720, 1455, 255}, "湿度误差校正值"},
    {Kind::TextBox, "txtHAdj", "Frame8", {1800, 720, 735, 270}, "0", kCentred},

    // 设备ID修改操作(子功能号0x0B )
    {Kind::Label, "Label2(7)", "Frame9", {120, 240, 1575, 255}, "将地址       改为", kNone, 0, Face::FixedPitch},
    {Kind::TextBox, "txtSetID(0)", "Frame9", {720, 240, 435, 270}, "1"},
    {Kind::TextBox, "txtSetID(1)", "Frame9", {1680, 240, 435, 270}, "1"},
    {Kind::Button, "cmdChangeID", "Frame9", {2160, 240, 855, 255}, "执行"},
    {Kind::Label, "Label2(13)", "Frame9", {120, 600, 1815, 255}, "地址值范围为：1-35", kNone, kRed},
    {Kind::Button, "cmdReadAdd", "Frame9", {2160, 600, 855, 255}, "读地址"},
};

struct LineRow {
    const char* name;
    const char* container;
    int x1, y1, x2, y2;  // twips
};

constexpr LineRow kLines[] = {
    {"Line1", "Frame5", 2160, 240, 2040, 480},
};

// The items of the port list ("Combo1") and the rate list ("Combo2").
QStringList ListItems(const char* name)
{
    QStringList items;
    if (qstrcmp(name, "Combo1") == 0)
        for (int n = 1; n <= kListedPorts; ++n)
            items << QStringLiteral("COM%1").arg(n);
    if (qstrcmp(name, "Combo2") == 0)
        for (const int rate : kListedRates)
            items << QString::number(rate);
    return items;
}

// The window's places were laid out for a 9 pt face; a desktop's larger
// default would overrun them.
constexpr int kWindowPointSize = 9;

QFont FontOf(Face face, const QFont& windowFont)
{
    QFont font = windowFont;
    switch (face) {
    case Face::Window:
        break;
    case Face::FixedPitch:
        font.setFamilies({"NSimSun", "SimSun", "Noto Sans Mono CJK SC", "Source Han Sans HW SC",
                          "WenQuanYi Zen Hei Mono", "monospace"});
        font.setStyleHint(QFont::TypeWriter);
        break;
    case Face::Song36:
        font.setFamilies({"宋体", "SimSun", "NSimSun", "Noto Serif CJK SC", "Source Han Serif SC",
                          "AR PL UMing CN", "serif"});
        font.setStyleHint(QFont::Serif);
        font.setPointSize(36);
        font.setWeight(QFont::Normal);
        break;
    case Face::Perpetua18:
        // The serif faces after it carry the CJK captions Perpetua lacks.
        font.setFamilies({"Perpetua Titling MT", "Noto Serif CJK SC", "Source Han Serif SC",
                          "SimSun", "AR PL UMing CN", "serif"});
        font.setStyleHint(QFont::Serif);
        font.setPointSize(18);
        font.setWeight(QFont::Light);
        break;
    }
    return font;
}

// A Chinese face first, so that the captions never depend on the system's
// glyph fallback (which may pick a Japanese face for the Han characters).
QFont WindowFont(QFont font)
{
    font.setFamilies({"Noto Sans CJK SC", "Source Han Sans SC", "Microsoft YaHei",
                      "WenQuanYi Micro Hei", "SimSun", "sans-serif"});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(kWindowPointSize);
    return font;
}

int Pixels(int twips) { return qRound(twips / 15.0); }

QRect PixelsOf(const Twips& place)
{
    return {Pixels(place.left), Pixels(place.top), Pixels(place.width), Pixels(place.height)};
}

// Where a container's places are measured from.
QPoint OriginOf(const QWidget* container)
{
    if (const auto* panel = qobject_cast<const QFrame*>(container))
        return panel->contentsRect().topLeft();
    return {};
}

void SetColour(QWidget* widget, QPalette::ColorRole role, QRgb colour)
{
    QPalette palette = widget->palette();
    palette.setColor(role, QColor::fromRgba(colour));
    widget->setPalette(palette);
}

QWidget* Make(const Row& row, QWidget* container)
{
    const QString text = QString::fromUtf8(row.text);
    const bool centred = row.options & kCentred;
    switch (row.kind) {
    case Kind::Group:
        return new QGroupBox(text, container);
    case Kind::Label: {
        auto* label = new QLabel(text, container);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
        label->setWordWrap(row.options & kWordWrap);
        if (row.colour)
            SetColour(label, QPalette::WindowText, row.colour);
        return label;
    }
    case Kind::TextBox: {
        auto* box = new QLineEdit(text, container);
        box->setAlignment(centred ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));
        return box;
    }
    case Kind::MultiLineBox: {
        auto* box = new DumpBox(container);
        box->ShowDump(text);
        return box;
    }
    case Kind::Button:
        return new QPushButton(text, container);
    case Kind::ComboBox: {
        auto* list = new QComboBox(container);
        list->setEditable(true);
        // What the operator types stays typed: no completion, no new items.
        list->setCompleter(nullptr);
        list->setInsertPolicy(QComboBox::NoInsert);
        list->addItems(ListItems(row.name));
        list->setCurrentIndex(-1);
        list->setEditText(text);
        return list;
    }
    case Kind::Panel: {
        auto* panel = new QFrame(container);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setLineWidth(2);
        panel->setAutoFillBackground(true);
        SetColour(panel, QPalette::Window, row.colour);
        return panel;
    }
    case Kind::PlainPanel:
        return new QWidget(container);
    case Kind::Lamp: {
        return new Lamp(LampPicture(QColor::fromRgba(row.colour)), container);
    }
    }
    return nullptr;
}

template <typename W>
W* Take(const QHash<QString, QWidget*>& made, const char* name)
{
    auto* widget = qobject_cast<W*>(made.value(QString::fromUtf8(name)));
    Q_ASSERT_X(widget, "BuildLayout", name);
    return widget;
}

}  // namespace

Controls BuildLayout(QWidget* form)
{
    form->setWindowTitle(QString::fromUtf8(texts::kAppTitle));
    form->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    form->setFixedSize(650, 516);
    form->setWindowIcon(WindowIcon());
    form->setFont(WindowFont(form->font()));

    QHash<QString, QWidget*> made;
    for (const Row& row : kRows) {
        QWidget* container = row.container ? made.value(QString::fromUtf8(row.container)) : form;
        Q_ASSERT_X(container, "BuildLayout", row.name);
        QWidget* widget = Make(row, container);
        widget->setObjectName(QString::fromUtf8(row.name));
        if (row.face != Face::Window)
            widget->setFont(FontOf(row.face, form->font()));
        if (row.toolTip)
            widget->setToolTip(QString::fromUtf8(row.toolTip));
        widget->setGeometry(PixelsOf(row.place).translated(OriginOf(container)));
        made.insert(widget->objectName(), widget);
    }
    for (const LineRow& line : kLines) {
        QWidget* container = made.value(QString::fromUtf8(line.container));
        const QPoint origin = OriginOf(container);
        auto* stroke = new SlantedLine(QPoint(Pixels(line.x1), Pixels(line.y1)) + origin,
                                       QPoint(Pixels(line.x2), Pixels(line.y2)) + origin, container);
        stroke->setObjectName(QString::fromUtf8(line.name));
        made.insert(stroke->objectName(), stroke);
    }

    // The groups' captions sit on an etched frame line, where the first row
    // of controls, 16 pixels down, expects them; some styles (Fusion) put the
    // caption above the frame and run the line through that row. Made after
    // the groups, the style outlives them as the form's child.
    if (QStyle* groupStyle = QStyleFactory::create("Windows")) {
        groupStyle->setParent(form);
        for (QGroupBox* group : form->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly))
            group->setStyle(groupStyle);
    }

    Controls c;
    c.Combo1 = Take<QComboBox>(made, "Combo1");
    c.Combo2 = Take<QComboBox>(made, "Combo2");
    c.cmdCom = Take<QPushButton>(made, "cmdCom");
    c.txtStationID = Take<QLineEdit>(made, "txtStationID");
    c.txtFunID = Take<QLineEdit>(made, "txtFunID");
    c.txtStartID = Take<QLineEdit>(made, "txtStartID");
    c.txtDataLength = Take<QLineEdit>(made, "txtDataLength");
    c.PictureShow = Take<QFrame>(made, "PictureShow");
    c.txtValue = {Take<QLineEdit>(made, "txtValue(0)"), Take<QLineEdit>(made, "txtValue(1)")};
    c.txtCommand = Take<QLineEdit>(made, "txtCommand");
    c.txtState = Take<DumpBox>(made, "txtState");
    c.imgNotConnected = Take<QLabel>(made, "imgNotConnected");
    c.ImgYellow = Take<QLabel>(made, "ImgYellow");
    c.imgConnected = Take<QLabel>(made, "imgConnected");
    c.lblErrCounter = Take<QLabel>(made, "lblErrCounter");
    c.lblCounter = Take<QLabel>(made, "lblCounter");
    c.txtTimerSet = Take<QLineEdit>(made, "txtTimerSet");
    c.comDoOnce = Take<QPushButton>(made, "comDoOnce");
    c.cmdOneM = Take<QPushButton>(made, "cmdOneM");
    c.cmdStopOnce = Take<QPushButton>(made, "cmdStopOnce");
    c.txtsetValue = {Take<QLineEdit>(made, "txtsetValue(0)"), Take<QLineEdit>(made, "txtsetValue(1)")};
    c.cmdSet = {Take<QPushButton>(made, "cmdSet(0)"), Take<QPushButton>(made, "cmdSet(1)")};
    c.txtTAdj = Take<QLineEdit>(made, "txtTAdj");
    c.txtHAdj = Take<QLineEdit>(made, "txtHAdj");
    c.txtSetID = {Take<QLineEdit>(made, "txtSetID(0)"), Take<QLineEdit>(made, "txtSetID(1)")};
    c.cmdChangeID = Take<QPushButton>(made, "cmdChangeID");
    c.cmdReadAdd = Take<QPushButton>(made, "cmdReadAdd");
    c.Frame1 = Take<QGroupBox>(made, "Frame1");
    c.Frame2 = Take<QGroupBox>(made, "Frame2");
    c.Frame3 = Take<QGroupBox>(made, "Frame3");
    c.Frame4 = Take<QGroupBox>(made, "Frame4");
    c.Frame5 = Take<QGroupBox>(made, "Frame5");
    c.Frame6 = Take<QGroupBox>(made, "Frame6");
    c.Frame7 = Take<QGroupBox>(made, "Frame7");
    c.Frame8 = Take<QGroupBox>(made, "Frame8");
    c.Frame9 = Take<QGroupBox>(made, "Frame9");
    c.Picture2 = Take<QWidget>(made, "Picture2");
    c.Line1 = Take<QWidget>(made, "Line1");

    // The counters show digits alone, which the window's face draws the same
    // unshaped; shaping them cost more per poll than drawing them.
    for (QLabel* counter : {c.lblErrCounter, c.lblCounter}) {
        QFont font = counter->font();
        font.setStyleStrategy(QFont::PreferNoShaping);
        counter->setFont(font);
    }

    // The red lamp is in front at start.
    c.imgNotConnected->raise();
    return c;
}

}  // namespace qz
