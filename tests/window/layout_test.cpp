// The main window's layout: every group and control of the window, found by
// its control name, with its kind, container, place, caption or initial
// text, alignment, colour and tool tip; then the window itself, the lists,
// the lamp, the line and the fonts.
#include "window/Controls.h"
#include "window/SlantedLine.h"

#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

enum class Is { Label, TextBox, MultiLineBox, Button, ComboBox, Panel, PlainPanel, Lamp };

struct Twips {
    int left, top, width, height;
};

constexpr QRgb kAnyColour = 0;
constexpr QRgb kRed = 0xFFFF0000;    // &H000000FF&
constexpr QRgb kBlack = 0xFF000000;

struct Expected {
    std::string name;
    Is kind;
    std::string in;  // the group's caption, or the panel's name
    Twips place;
    std::string text;
    bool centred = false;
    QRgb colour = kAnyColour;
    std::string toolTip = {};
};

void PrintTo(const Expected& e, std::ostream* os) { *os << e.name; }

const std::string k48Spaces(48, ' ');
const std::string kLampTip = "数据采集通讯状态指示";

const std::vector<Expected> kControls = {
    // 串口设置
    {"Label3", Is::Label, "串口设置", {120, 240, 615, 255}, "串口号"},
    {"Combo1", Is::ComboBox, "串口设置", {720, 240, 1095, 300}, "COM4"},
    {"Label5(2)", Is::Label, "串口设置", {2040, 240, 615, 255}, "波特率"},
    {"Combo2", Is::ComboBox, "串口设置", {2640, 240, 1095, 300}, "19200"},
    {"cmdCom", Is::Button, "串口设置", {4560, 220, 1095, 375}, "保存设置"},
    // MODBUS设置
    {"Label8(0)", Is::Label, "MODBUS设置", {120, 360, 855, 255}, "设备地址"},
    {"txtStationID", Is::TextBox, "MODBUS设置", {840, 360, 495, 270}, "2", true},
    {"Label8(3)", Is::Label, "MODBUS设置", {1560, 360, 855, 255}, "功 能 码"},
    {"txtFunID", Is::TextBox, "MODBUS设置", {2280, 360, 495, 270}, "3", true},
    {"Label8(1)", Is::Label, "MODBUS设置", {2880, 360, 855, 255}, "超始地址"},
    {"txtStartID", Is::TextBox, "MODBUS设置", {3600, 360, 495, 270}, "0", true},
    {"Label8(2)", Is::Label, "MODBUS设置", {4320, 360, 735, 255}, "数据长度"},
    {"txtDataLength", Is::TextBox, "MODBUS设置", {5040, 360, 495, 270}, "2", true},
    // 观察窗
    {"PictureShow", Is::Panel, "观察窗", {120, 240, 5655, 3135}, ""},
    {"lblDanWei(2)", Is::Label, "PictureShow", {120, 480, 1455, 495}, "温度值", false, kBlack},
    {"txtValue(0)", Is::TextBox, "PictureShow", {1680, 240, 2895, 915}, "0", true},
    {"lblDanWei(0)", Is::Label, "PictureShow", {4680, 720, 495, 495}, "℃", false, kRed},
    {"lblDanWei(1)", Is::Label, "PictureShow", {120, 1680, 1455, 495}, "湿度值", false, kBlack},
    {"txtValue(1)", Is::TextBox, "PictureShow", {1680, 1440, 2895, 915}, "0", true},
    {"lblDanWei(3)", Is::Label, "PictureShow", {4680, 1920, 495, 495}, "%", false, kRed},
    // 二次开发命令观察窗口
    {"Label7", Is::Label, "二次开发命令观察窗口", {120, 240, 855, 255}, "发送命令:"},
    {"txtCommand", Is::TextBox, "二次开发命令观察窗口", {960, 240, 4575, 315}, ""},
    {"txtState", Is::MultiLineBox, "二次开发命令观察窗口", {120, 600, 5415, 1095}, ""},
    // 运行状态指示
    {"Picture2", Is::PlainPanel, "运行状态指示", {120, 240, 900, 255}, ""},
    {"imgNotConnected", Is::Lamp, "Picture2", {360, 0, 225, 240}, "", false, kAnyColour, kLampTip},
    {"ImgYellow", Is::Lamp, "Picture2", {360, 0, 240, 240}, "", false, kAnyColour, kLampTip},
    {"imgConnected", Is::Lamp, "Picture2", {360, 0, 240, 240}, "", false, kAnyColour, kLampTip},
    {"lblErrCounter", Is::Label, "运行状态指示", {1200, 240, 855, 255}, "0", true, kAnyColour, "误码率"},
    {"lblCounter", Is::Label, "运行状态指示", {2280, 240, 735, 255}, "0", true, kAnyColour, "测试统计"},
    // 数据查询操作
    {"Label8(4)", Is::Label, "数据查询操作", {120, 240, 1215, 255}, "定时时长(ms)"},
    {"txtTimerSet", Is::TextBox, "数据查询操作", {1380, 180, 615, 270}, "1000"},
    {"comDoOnce", Is::Button, "数据查询操作", {240, 480, 795, 375}, "单次"},
    {"cmdOneM", Is::Button, "数据查询操作", {1320, 480, 795, 375}, "循环"},
    {"cmdStopOnce", Is::Button, "数据查询操作", {2400, 480, 615, 375}, "停止"},
    // 水份校准参数
    {"lblsetValue(0)", Is::Label, "水份校准参数", {120, 360, 975, 255}, "温度校正值"},
    {"txtsetValue(0)", Is::TextBox, "水份校准参数", {1320, 360, 975, 270}, "-80", true},
    {"cmdSet(0)", Is::Button, "水份校准参数", {2400, 360, 975, 255}, "设置"},
    {"Label2(1)", Is::Label, "水份校准参数", {120, 960, 3015, 615},
     "值范围为：-500-500" + k48Spaces + "即调整范围：-5度到+5度", false, kRed},
    {"lblsetValue(1)", Is::Label, "水份校准参数", {120, 2040, 1215, 255}, "湿度校正值"},
    {"txtsetValue(1)", Is::TextBox, "水份校准参数", {1320, 2040, 975, 270}, "200", true},
    {"cmdSet(1)", Is::Button, "水份校准参数", {2400, 2040, 975, 255}, "设置"},
    {"Label2(2)", Is::Label, "水份校准参数", {120, 2400, 3015, 615},
     "值范围为：-1000-1000" + k48Spaces + "即调整范围：-10%RH到+10%RH", false, kRed},
    // 显示修正值
    {"Label10", Is::Label, "显示修正值", {240, 360, 1455, 255}, "温度误差校正值"},
    {"txtTAdj", Is::TextBox, "显示修正值", {1800, 360, 735, 270}, "0", true},
    {"Label11", Is::Label, "显示修正值", {240, 720, 1455, 255}, "湿度误差校正值"},
    {"txtHAdj", Is::TextBox, "显示修正值", {1800, 720, 735, 270}, "0", true},
    // 设备ID修改操作(子功能号0x0B )
    {"Label2(7)", Is::Label, "设备ID修改操作(子功能号0x0B )", {120, 240, 1575, 255}, "将地址       改为"},
    {"txtSetID(0)", Is::TextBox, "设备ID修改操作(子功能号0x0B )", {720, 240, 435, 270}, "1"},
    {"txtSetID(1)", Is::TextBox, "设备ID修改操作(子功能号0x0B )", {1680, 240, 435, 270}, "1"},
    {"cmdChangeID", Is::Button, "设备ID修改操作(子功能号0x0B )", {2160, 240, 855, 255}, "执行"},
    {"Label2(13)", Is::Label, "设备ID修改操作(子功能号0x0B )", {120, 600, 1815, 255}, "地址值范围为：1-35",
     false, kRed},
    {"cmdReadAdd", Is::Button, "设备ID修改操作(子功能号0x0B )", {2160, 600, 855, 255}, "读地址"},
};

struct ExpectedGroup {
    const char* name;
    const char* caption;
    Twips place;
};

const ExpectedGroup kGroups[] = {
    {"Frame1", "串口设置", {0, 0, 5835, 660}},
    {"Frame2", "MODBUS设置", {0, 720, 5775, 735}},
    {"Frame3", "观察窗", {0, 1800, 5895, 3495}},
    {"Frame4", "二次开发命令观察窗口", {0, 5400, 5895, 1935}},
    {"Frame5", "运行状态指示", {6000, 0, 3615, 615}},
    {"Frame6", "数据查询操作", {6000, 720, 3615, 975}},
    {"Frame7", "水份校准参数", {6000, 1800, 3615, 3255}},
    {"Frame8", "显示修正值", {6000, 5160, 3615, 1095}},
    {"Frame9", "设备ID修改操作(子功能号0x0B )", {6000, 6360, 3615, 975}},
};

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Places are measured inside a panel's border, from a group's outer corner.
QPoint OriginIn(const QWidget* container)
{
    if (const auto* panel = qobject_cast<const QFrame*>(container))
        return panel->contentsRect().topLeft();
    return {};
}

// Pixels are twips / 15; where that is no whole number, the nearest one.
void ExpectPlace(const QWidget* widget, const Twips& place)
{
    const QRect r = widget->geometry().translated(-OriginIn(widget->parentWidget()));
    const int got[] = {r.x(), r.y(), r.width(), r.height()};
    const int want[] = {place.left, place.top, place.width, place.height};
    const char* what[] = {"left", "top", "width", "height"};
    for (int i = 0; i < 4; ++i)
        EXPECT_LE(std::abs(got[i] - want[i] / 15.0), 0.5) << what[i] << " " << got[i] << " px for " << want[i] << " twips";
}

QString ContainerName(const QWidget* widget)
{
    const QWidget* container = widget->parentWidget();
    if (!container)
        return {};
    if (const auto* group = qobject_cast<const QGroupBox*>(container))
        return group->title();
    return container->objectName();
}

bool IsKind(const QWidget* widget, Is kind)
{
    const auto* label = qobject_cast<const QLabel*>(widget);
    switch (kind) {
    case Is::Label:
        return label && label->pixmap().isNull();
    case Is::Lamp:
        return label && !label->pixmap().isNull();
    case Is::TextBox:
        return qobject_cast<const QLineEdit*>(widget);
    case Is::MultiLineBox:
        return qobject_cast<const QPlainTextEdit*>(widget);
    case Is::Button:
        return qobject_cast<const QPushButton*>(widget);
    case Is::ComboBox: {
        const auto* list = qobject_cast<const QComboBox*>(widget);
        return list && list->isEditable();
    }
    case Is::Panel:
        return widget->metaObject() == &QFrame::staticMetaObject;
    case Is::PlainPanel:
        return widget->metaObject() == &QWidget::staticMetaObject;
    }
    return false;
}

QString ShownText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (const auto* box = qobject_cast<const QLineEdit*>(widget))
        return box->text();
    if (const auto* box = qobject_cast<const QPlainTextEdit*>(widget))
        return box->toPlainText();
    if (const auto* button = qobject_cast<const QPushButton*>(widget))
        return button->text();
    if (const auto* list = qobject_cast<const QComboBox*>(widget))
        return list->currentText();
    return {};
}

Qt::Alignment HorizontalAlignment(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->alignment() & Qt::AlignHorizontal_Mask;
    if (const auto* box = qobject_cast<const QLineEdit*>(widget))
        return box->alignment() & Qt::AlignHorizontal_Mask;
    return {};
}

// Whether one of the font's own families (not the system's last-resort
// fallback) has a glyph for the character.
bool CoveredByOwnFamilies(const QFont& font, char32_t character)
{
    for (const QString& family : font.families()) {
        if (!QFontDatabase::hasFamily(family))
            continue;
        QFont one = font;
        one.setFamilies({family});
        if (QRawFont::fromFont(one).supportsCharacter(character))
            return true;
    }
    return false;
}

bool IsDark(QRgb pixel) { return qGray(pixel) < 128; }

class Layout : public ::testing::Test {
protected:
    template <typename W = QWidget>
    W* Named(const char* name)
    {
        return form.findChild<W*>(QString::fromUtf8(name));
    }

    QWidget form;
    qz::Controls c = qz::BuildLayout(&form);
};

class ControlTable : public ::testing::TestWithParam<Expected> {
protected:
    QWidget form;
    qz::Controls c = qz::BuildLayout(&form);
};

TEST_P(ControlTable, IsBuiltAsListed)
{
    const Expected& e = GetParam();
    const auto found = form.findChildren<QWidget*>(Q(e.name));
    ASSERT_EQ(found.size(), 1) << "widgets named " << e.name;
    const QWidget* widget = found.front();

    EXPECT_TRUE(IsKind(widget, e.kind)) << widget->metaObject()->className();
    EXPECT_EQ(ContainerName(widget), Q(e.in));
    ExpectPlace(widget, e.place);
    EXPECT_EQ(ShownText(widget), Q(e.text));
    if (e.kind == Is::Label || e.kind == Is::TextBox) {
        EXPECT_EQ(HorizontalAlignment(widget), e.centred ? Qt::AlignHCenter : Qt::AlignLeft);
    }
    if (e.colour != kAnyColour) {
        EXPECT_EQ(widget->palette().color(QPalette::WindowText), QColor::fromRgba(e.colour));
    }
    EXPECT_EQ(widget->toolTip(), Q(e.toolTip));
    EXPECT_TRUE(widget->isEnabled());
    EXPECT_FALSE(widget->isHidden());
}

std::string RowName(const ::testing::TestParamInfo<Expected>& info)
{
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Window, ControlTable, ::testing::ValuesIn(kControls), RowName);

TEST_F(Layout, GroupsHaveTheirCaptionsAndPlaces)
{
    const QGroupBox* handles[] = {c.Frame1, c.Frame2, c.Frame3, c.Frame4, c.Frame5,
                                  c.Frame6, c.Frame7, c.Frame8, c.Frame9};
    EXPECT_EQ(form.findChildren<QGroupBox*>().size(), std::size(kGroups));
    for (std::size_t i = 0; i < std::size(kGroups); ++i) {
        const ExpectedGroup& e = kGroups[i];
        SCOPED_TRACE(e.name);
        auto* group = Named<QGroupBox>(e.name);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group, handles[i]);
        EXPECT_EQ(group->parentWidget(), &form);
        EXPECT_EQ(group->title(), QString::fromUtf8(e.caption));
        ExpectPlace(group, e.place);
        EXPECT_TRUE(group->isEnabled());
        EXPECT_FALSE(group->isHidden());
    }
}

TEST_F(Layout, GroupCaptionsSitOnTheFrameLineAboveTheFirstRow)
{
    for (const QGroupBox* group : form.findChildren<QGroupBox*>()) {
        SCOPED_TRACE(group->objectName().toStdString());
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.lineWidth = 1;
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        option.textAlignment = group->alignment();
        const QRect frame = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                           QStyle::SC_GroupBoxFrame, group);
        const QRect caption = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                             QStyle::SC_GroupBoxLabel, group);
        int firstRow = group->height();
        for (const QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            firstRow = std::min(firstRow, child->y());
        EXPECT_LT(frame.top(), firstRow);
        EXPECT_LT(caption.top(), frame.top());
        EXPECT_GT(caption.bottom(), frame.top());
    }
}

TEST_F(Layout, WindowHasCaptionFixedSizeMinimizeBoxAndIcon)
{
    EXPECT_EQ(form.windowTitle(), QString::fromUtf8("QZ7731RVelmo温湿度传感器工具软件"));
    EXPECT_EQ(form.minimumSize(), QSize(650, 516));
    EXPECT_EQ(form.maximumSize(), QSize(650, 516));
    EXPECT_EQ(form.size(), QSize(650, 516));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Window));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    ASSERT_FALSE(form.windowIcon().isNull());
    const QImage icon = form.windowIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_GT(qAlpha(icon.pixel(icon.width() / 3, icon.height() * 3 / 4)), 0) << "the icon draws something";
}

TEST_F(Layout, ListsHoldTheirItemsWithoutSelection)
{
    struct Case {
        const char* name;
        QStringList items;
        const char* text;
    };
    QStringList ports;
    for (int n = 1; n <= 16; ++n)
        ports << QString("COM%1").arg(n);
    const Case cases[] = {{"Combo1", ports, "COM4"}, {"Combo2", {"4800", "9600", "14400", "19200"}, "19200"}};
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        auto* list = Named<QComboBox>(e.name);
        ASSERT_NE(list, nullptr);
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->itemText(i);
        EXPECT_EQ(items, e.items);
        EXPECT_EQ(list->currentIndex(), -1);
        EXPECT_EQ(list->currentText(), QString(e.text));
        EXPECT_TRUE(list->isEditable());
        // Typing neither completes from the items nor adds one.
        EXPECT_EQ(list->completer(), nullptr);
        EXPECT_EQ(list->insertPolicy(), QComboBox::NoInsert);
    }
}

TEST_F(Layout, HandlesAreTheNamedControls)
{
    const struct {
        const QWidget* handle;
        const char* name;
    } cases[] = {
        {c.Combo1, "Combo1"},           {c.Combo2, "Combo2"},
        {c.cmdCom, "cmdCom"},           {c.txtStationID, "txtStationID"},
        {c.txtFunID, "txtFunID"},       {c.txtStartID, "txtStartID"},
        {c.txtDataLength, "txtDataLength"}, {c.PictureShow, "PictureShow"},
        {c.txtValue[0], "txtValue(0)"}, {c.txtValue[1], "txtValue(1)"},
        {c.txtCommand, "txtCommand"},   {c.txtState, "txtState"},
        {c.imgNotConnected, "imgNotConnected"}, {c.ImgYellow, "ImgYellow"},
        {c.imgConnected, "imgConnected"}, {c.lblErrCounter, "lblErrCounter"},
        {c.lblCounter, "lblCounter"},   {c.txtTimerSet, "txtTimerSet"},
        {c.comDoOnce, "comDoOnce"},     {c.cmdOneM, "cmdOneM"},
        {c.cmdStopOnce, "cmdStopOnce"}, {c.txtsetValue[0], "txtsetValue(0)"},
        {c.txtsetValue[1], "txtsetValue(1)"}, {c.cmdSet[0], "cmdSet(0)"},
        {c.cmdSet[1], "cmdSet(1)"},     {c.txtTAdj, "txtTAdj"},
        {c.txtHAdj, "txtHAdj"},         {c.txtSetID[0], "txtSetID(0)"},
        {c.txtSetID[1], "txtSetID(1)"}, {c.cmdChangeID, "cmdChangeID"},
        {c.cmdReadAdd, "cmdReadAdd"},   {c.Picture2, "Picture2"},
        {c.Line1, "Line1"},
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.name);
        ASSERT_NE(e.handle, nullptr);
        EXPECT_EQ(e.handle, Named(e.name));
    }
}

TEST_F(Layout, RedLampIsInFrontAndEachLampCanBeBroughtForward)
{
    QLabel* const lamps[] = {c.imgNotConnected, c.ImgYellow, c.imgConnected};
    const QPoint centre = c.imgNotConnected->geometry().center();
    EXPECT_EQ(c.Picture2->childAt(centre), c.imgNotConnected);
    for (QLabel* lamp : lamps) {
        lamp->raise();
        EXPECT_EQ(c.Picture2->childAt(centre), lamp) << lamp->objectName().toStdString();
    }
}

// Whichever lamp is in front, the screen shows what three plain picture
// labels stacked in that place show, the rims blended over those beneath.
TEST_F(Layout, LampStackShowsAsStackedPictureLabels)
{
    QLabel* const lamps[] = {c.imgNotConnected, c.ImgYellow, c.imgConnected};
    QWidget plain;
    plain.setFixedSize(form.size());
    plain.setFont(form.font());
    auto* panel = new QWidget(&plain);
    panel->setGeometry(QRect(c.Picture2->mapTo(&form, QPoint()), c.Picture2->size()));
    std::vector<QLabel*> labels;
    for (QLabel* lamp : lamps) {
        auto* label = new QLabel(panel);
        label->setPixmap(lamp->pixmap());
        label->setScaledContents(true);
        label->setGeometry(lamp->geometry());
        labels.push_back(label);
    }
    form.show();
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    const auto shown = [](QWidget& window, QWidget* where) {
        QCoreApplication::processEvents();
        return window.screen()
            ->grabWindow(window.winId())
            .toImage()
            .copy(QRect(where->mapTo(&window, QPoint()), where->size()))
            .convertToFormat(QImage::Format_RGB32);
    };
    for (const bool filled : {true, false}) {  // the window fills the panel's background
        c.Picture2->setAutoFillBackground(filled);
        panel->setAutoFillBackground(filled);
        std::vector<int> order{0, 1, 2};
        do {
            for (const int i : order) {
                lamps[i]->raise();
                labels[static_cast<std::size_t>(i)]->raise();
            }
            EXPECT_EQ(shown(form, c.Picture2), shown(plain, panel))
                << filled << " front " << lamps[order.back()]->objectName().toStdString();
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// The counters show every pair of digits as text shaped in their face shows
// it: in the face the window asks for first (the package's recommended
// fonts-noto-cjk), not whichever the machine happens to fall back to.
TEST_F(Layout, CountersShowTheirDigitsAsShapedText)
{
    const QString windowFace = form.font().families().value(0);
    ASSERT_EQ(windowFace, "Noto Sans CJK SC");
    for (QLabel* counter : {c.lblErrCounter, c.lblCounter}) {
        SCOPED_TRACE(counter->objectName().toStdString());
        const QFont unshaped = counter->font();
        ASSERT_EQ(QFontInfo(unshaped).family(), windowFace);
        ASSERT_EQ(QRawFont::fromFont(unshaped).familyName(), windowFace);
        QFont shaped = unshaped;
        shaped.setStyleStrategy(QFont::PreferDefault);
        ASSERT_NE(shaped, unshaped);
        for (int number = 0; number < 100; ++number) {
            const QString text = QString::number(number).rightJustified(2, u'0') + QStringLiteral("65536");
            counter->setText(text);
            counter->setFont(unshaped);
            const QImage shown = counter->grab().toImage();
            counter->setFont(shaped);
            EXPECT_EQ(shown, counter->grab().toImage()) << text.toStdString();
        }
        counter->setFont(unshaped);
    }
}

// A dump replaces the whole text; the operator in the box finds the caret at
// its start, as after any text the program writes, and outside it the caret
// ends after the text.
TEST_F(Layout, DumpReplacesTheTextAndBringsTheCaretToItsStart)
{
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    qz::DumpBox* box = c.txtState;
    for (const bool inTheBox : {false, true}) {
        SCOPED_TRACE(inTheBox ? "in the box" : "elsewhere");
        if (inTheBox) {
            box->activateWindow();
            box->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([box] { return box->hasFocus(); }));
        }
        box->setPlainText("typed\nover two lines");
        box->moveCursor(QTextCursor::End);
        box->ShowDump(" 01 03 04 09 C4 17 70 B6 46");
        EXPECT_EQ(box->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
        EXPECT_EQ(box->document()->blockCount(), 1);
        // Outside the box the caret ends after the text, where the operator
        // who comes in by the keyboard goes on typing.
        EXPECT_EQ(box->textCursor().position(), inTheBox ? 0 : box->toPlainText().size());
        box->Empty();
        EXPECT_TRUE(box->toPlainText().isEmpty());
        EXPECT_FALSE(box->document()->isUndoAvailable());
    }
}

// What the box draws itself is what the document would show: the same
// glyphs in the same face, size and colour at the same place, for every
// byte's hex; a glyph may move by less than a pixel.
TEST_F(Layout, DumpTheBoxDrawsItselfLooksAsInTheDocument)
{
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    qz::DumpBox* box = c.txtState;
    for (int first = 0; first < 256; first += 9) {
        QString dump;
        for (int b = first; b < std::min(first + 9, 256); ++b)
            dump += QString::asprintf(" %02X", b);
        SCOPED_TRACE(dump.toStdString());
        box->ShowDump(dump);
        ASSERT_TRUE(box->DrawsItsText());
        EXPECT_EQ(box->toPlainText(), dump);
        const QImage own = box->grab().toImage();
        EXPECT_EQ(box->document()->toPlainText(), dump);
        ASSERT_FALSE(box->DrawsItsText());
        const QImage shown = box->grab().toImage();
        EXPECT_EQ(own, shown);
    }
}

// Hands each paint event's region of a widget to a callback.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* widget, std::function<void(const QRegion&)> seen) : seen_(std::move(seen))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            seen_(static_cast<QPaintEvent*>(event)->region());
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(const QRegion&)> seen_;
};

// A dump that would wrap, or any other text, goes to the document, which
// wraps it and scrolls it as before.
TEST_F(Layout, LongDumpsAndOtherTextsAreTheDocuments)
{
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    qz::DumpBox* box = c.txtState;
    QString longDump;
    for (int b = 0; b < 250; ++b)
        longDump += QString::asprintf(" %02X", b);
    const struct {
        const char* name;
        QString text;
        bool wraps;
    } cases[] = {
        {"250 bytes", longDump, true},
        {"lower-case hex", " 0a 1b", false},
        {"not three a byte", " 01 0", false},
        {"typed", "typed text", false},
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.name);
        box->ShowDump(e.text);
        EXPECT_FALSE(box->DrawsItsText());
        EXPECT_EQ(box->toPlainText(), e.text);
        const QTextBlock block = box->document()->firstBlock();
        ASSERT_NE(block.layout(), nullptr);
        EXPECT_EQ(block.layout()->lineCount() > 1, e.wraps);
        if (e.wraps) {
            EXPECT_GT(box->verticalScrollBar()->maximum(), 0);
        }
        box->ShowDump(" 01 03");
        EXPECT_TRUE(box->DrawsItsText());
        EXPECT_EQ(box->verticalScrollBar()->maximum(), 0);
    }
}

// Whoever writes the box as a QPlainTextEdit (the extras' menu clears it)
// takes over from a dump the box draws itself; so does a narrower box.
TEST_F(Layout, DumpGivesWayToOtherWritersAndANarrowerBox)
{
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    qz::DumpBox* box = c.txtState;
    QPlainTextEdit* edit = box;
    const QString dump = " 01 03 04 09 C4 17 70 B6 46";
    const std::pair<const char*, std::function<void()>> writers[] = {
        {"setPlainText", [edit] { edit->setPlainText("typed"); }},
        {"clear", [edit] { edit->clear(); }},
        {"insertPlainText", [edit] { edit->insertPlainText("typed"); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        box->ShowDump(dump);
        ASSERT_TRUE(box->DrawsItsText());
        write();
        EXPECT_FALSE(box->DrawsItsText());
        EXPECT_EQ(box->toPlainText(), edit->toPlainText());
        EXPECT_NE(box->toPlainText(), dump);
    }
    box->ShowDump(dump);
    ASSERT_TRUE(box->DrawsItsText());
    box->resize(60, box->height());
    EXPECT_FALSE(box->DrawsItsText());
    EXPECT_EQ(edit->toPlainText(), dump);
    EXPECT_GT(box->document()->firstBlock().layout()->lineCount(), 1);
}

// A new dump repaints the text's rectangle, not the box.
TEST_F(Layout, DumpRepaintsOnlyItsText)
{
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    qz::DumpBox* box = c.txtState;
    box->ShowDump(" 01 03 04 09 C4 17 70 B6 46");
    QCoreApplication::processEvents();
    QRegion painted;
    PaintWatch watch(box->viewport(), [&](const QRegion& region) { painted += region; });
    box->ShowDump(" 01 03 04 09 C5 17 71 B6 47");
    QCoreApplication::processEvents();
    ASSERT_TRUE(box->DrawsItsText());
    ASSERT_FALSE(painted.isEmpty());
    const QRect where = painted.boundingRect();
    EXPECT_LT(where.height(), box->viewport()->height() / 2) << where.height();
    EXPECT_LT(where.width(), box->viewport()->width() / 2) << where.width();
}

// The operator meets a dump the box draws itself as any text of the box:
// a drag selects, Ctrl+C copies, a double click takes a byte, typing goes
// in after the click; once the operator leaves, the next dump is drawn by
// the box again.
TEST_F(Layout, TheOperatorSelectsCopiesAndTypesInADumpTheBoxDraws)
{
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    qz::DumpBox* box = c.txtState;
    const QString dump = " 01 03 04 09 C4 17 70 B6 46";
    box->ShowDump(dump);
    ASSERT_TRUE(box->DrawsItsText());
    QWidget* area = box->viewport();
    const QPoint start(6, 10), end(area->width() - 10, 10);
    QTest::mousePress(area, Qt::LeftButton, {}, start);
    QTest::mouseMove(area, end);
    QTest::mouseRelease(area, Qt::LeftButton, {}, end);
    EXPECT_FALSE(box->DrawsItsText());
    EXPECT_EQ(box->textCursor().selectedText(), dump.mid(1));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dump.mid(1));

    QTest::mouseDClick(area, Qt::LeftButton, {}, box->cursorRect(QTextCursor(box->document())).center() +
                                                    QPoint(box->fontMetrics().horizontalAdvance(" 01 0"), 0));
    EXPECT_EQ(box->textCursor().selectedText(), "03");
    QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(area->width() - 10, 10));
    QTest::keyClicks(box, " 4E");
    EXPECT_EQ(box->toPlainText(), dump + " 4E");
    EXPECT_TRUE(box->hasFocus());
    c.txtCommand->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([box] { return !box->hasFocus(); }));
    box->ShowDump(dump);
    EXPECT_TRUE(box->DrawsItsText());
    EXPECT_EQ(box->toPlainText(), dump);
    EXPECT_FALSE(box->document()->isUndoAvailable());
    EXPECT_EQ(box->textCursor().position(), dump.size());
}

TEST_F(Layout, LampsStretchTheirColouredDiscs)
{
    struct Case {
        const char* name;
        bool red, green, blue;  // which channels are strong at the disc's centre
    };
    const Case cases[] = {
        {"imgNotConnected", true, false, false},
        {"ImgYellow", true, true, false},
        {"imgConnected", false, true, false},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        auto* lamp = Named<QLabel>(e.name);
        ASSERT_NE(lamp, nullptr);
        EXPECT_TRUE(lamp->hasScaledContents());
        const QPixmap picture = lamp->pixmap();
        EXPECT_EQ(picture.deviceIndependentSize(), QSizeF(16, 16));
        const QImage image = picture.toImage();
        const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
        EXPECT_EQ(qAlpha(centre), 255);
        EXPECT_EQ(qRed(centre) > 160, e.red) << qRed(centre);
        EXPECT_EQ(qGreen(centre) > 160, e.green) << qGreen(centre);
        EXPECT_EQ(qBlue(centre) > 160, e.blue) << qBlue(centre);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "a disc, not a square";
    }
}

TEST_F(Layout, LineSlantsBetweenTheCounters)
{
    auto* line = qobject_cast<qz::SlantedLine*>(Named("Line1"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(ContainerName(line), QString::fromUtf8("运行状态指示"));
    // From 2160, 240 to 2040, 480 twips.
    EXPECT_EQ(line->from(), QPoint(144, 16));
    EXPECT_EQ(line->to(), QPoint(136, 32));
    EXPECT_EQ(line->geometry(), QRect(QPoint(136, 16), QPoint(144, 32)));
    EXPECT_TRUE(line->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_LT(line->geometry().right(), c.lblCounter->geometry().left());
    EXPECT_GT(line->geometry().left(), c.lblErrCounter->geometry().left());

    const QImage image = line->grab().toImage();
    ASSERT_EQ(image.size(), QSize(9, 17));
    // Top right to bottom left: dark on the middle row's centre, light in
    // the other two corners.
    EXPECT_TRUE(IsDark(image.pixel(4, 8)));
    EXPECT_TRUE(IsDark(image.pixel(8, 0)) || IsDark(image.pixel(7, 0)));
    EXPECT_TRUE(IsDark(image.pixel(0, 16)) || IsDark(image.pixel(1, 16)));
    EXPECT_FALSE(IsDark(image.pixel(0, 0)));
    EXPECT_FALSE(IsDark(image.pixel(8, 16)));
}

TEST_F(Layout, ValuePanelIsSunkenAndLightGrey)
{
    QFrame* panel = c.PictureShow;
    EXPECT_NE(panel->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(panel->frameShadow(), QFrame::Sunken);
    EXPECT_TRUE(panel->autoFillBackground());
    EXPECT_EQ(panel->palette().color(QPalette::Window), QColor(224, 224, 224));
    const QImage image = panel->grab().toImage();
    const QPoint inside = panel->contentsRect().topLeft() + QPoint(3, 100);  // left of every control
    EXPECT_EQ(QColor(image.pixel(inside)), QColor(224, 224, 224));
    EXPECT_NE(QColor(image.pixel(0, 0)), QColor(224, 224, 224)) << "the border is drawn";
}

TEST_F(Layout, MonitorDumpAlwaysShowsItsVerticalScrollBar)
{
    EXPECT_EQ(c.txtState->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST_F(Layout, RangeLabelsPutTheSecondSentenceOnTheSecondLine)
{
    for (const char* name : {"Label2(1)", "Label2(2)"}) {
        SCOPED_TRACE(name);
        auto* label = Named<QLabel>(name);
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->wordWrap());
        QTextLayout layout(label->text(), label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        std::vector<QString> lines;
        qreal height = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label->contentsRect().width());
            lines.push_back(label->text().mid(line.textStart(), line.textLength()).trimmed());
            height += line.height();
        }
        layout.endLayout();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8("值范围为："))) << lines[0].toStdString();
        EXPECT_TRUE(lines[1].startsWith(QString::fromUtf8("即调整范围："))) << lines[1].toStdString();
        EXPECT_LE(height, label->height() + 1.0);
    }
}

TEST_F(Layout, AddressBoxesSitInTheGapsOfTheirLabel)
{
    auto* label = Named<QLabel>("Label2(7)");
    ASSERT_NE(label, nullptr);
    const QFontMetrics metrics(label->font());
    const int x = label->geometry().left() + label->contentsRect().left();
    const QString before = QString::fromUtf8("将地址");
    const QString gap = QString(7, QLatin1Char(' '));
    const int gapStart = x + metrics.horizontalAdvance(before);
    const int gapEnd = x + metrics.horizontalAdvance(before + gap);
    const int textEnd = x + metrics.horizontalAdvance(label->text());
    EXPECT_LE(gapStart, c.txtSetID[0]->geometry().left());
    EXPECT_LE(c.txtSetID[0]->geometry().right(), gapEnd);
    EXPECT_LE(textEnd, c.txtSetID[1]->geometry().left());
}

TEST_F(Layout, SingleLineCaptionsFitTheirControls)
{
    for (const QLabel* label : form.findChildren<QLabel*>()) {
        if (label->wordWrap() || label->text().isEmpty())
            continue;
        SCOPED_TRACE(label->objectName().toStdString());
        const QFontMetrics metrics(label->font());
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width());
    }
    for (const QPushButton* button : form.findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(button->text()), button->width() - 8);
    }
}

TEST_F(Layout, ValueBoxesUseASongFaceAt36Points)
{
    const QStringList songFaces = {"宋体", "SimSun", "NSimSun", "Noto Serif CJK SC", "Source Han Serif SC",
                                   "AR PL UMing CN"};
    for (const QLineEdit* box : c.txtValue) {
        SCOPED_TRACE(box->objectName().toStdString());
        const QFontInfo resolved(box->font());
        EXPECT_TRUE(songFaces.contains(resolved.family())) << resolved.family().toStdString();
        EXPECT_EQ(resolved.pointSize(), 36);
        EXPECT_EQ(box->font().weight(), QFont::Normal);
        EXPECT_FALSE(resolved.bold());
        // The resolved face itself carries the digits and the Chinese.
        const QRawFont face = QRawFont::fromFont(box->font());
        for (const char32_t ch : QString::fromUtf8("-0123456789.温湿度").toUcs4())
            EXPECT_TRUE(face.supportsCharacter(ch)) << std::hex << static_cast<unsigned>(ch);
    }
}

TEST_F(Layout, UnitLabelsAskForPerpetuaLightAt18Points)
{
    for (const char* name : {"lblDanWei(0)", "lblDanWei(1)", "lblDanWei(2)", "lblDanWei(3)"}) {
        SCOPED_TRACE(name);
        const QFont font = Named(name)->font();
        ASSERT_FALSE(font.families().isEmpty());
        EXPECT_EQ(font.families().front(), QString("Perpetua Titling MT"));
        EXPECT_EQ(font.pointSize(), 18);
        EXPECT_EQ(font.weight(), QFont::Light);
        EXPECT_EQ(QFontInfo(font).pointSize(), 18);
    }
}

TEST_F(Layout, WindowFontIsAChineseFace)
{
    const QStringList chineseFaces = {"Noto Sans CJK SC", "Source Han Sans SC", "Microsoft YaHei",
                                      "WenQuanYi Micro Hei", "SimSun"};
    const QWidget* const widgets[] = {&form, Named("Label3"), Named("cmdCom"), c.Frame1};
    for (const QWidget* widget : widgets) {
        SCOPED_TRACE(widget->objectName().toStdString());
        const QFontInfo resolved(widget->font());
        EXPECT_TRUE(chineseFaces.contains(resolved.family())) << resolved.family().toStdString();
        EXPECT_EQ(resolved.pointSize(), 9);
    }
}

TEST_F(Layout, EveryShownCharacterHasAGlyphInItsControlsFont)
{
    std::vector<std::pair<const QWidget*, QString>> shown;
    for (const QWidget* widget : form.findChildren<QWidget*>()) {
        if (const auto* group = qobject_cast<const QGroupBox*>(widget))
            shown.emplace_back(widget, group->title());
        else if (const auto* list = qobject_cast<const QComboBox*>(widget))
            for (int i = 0; i < list->count(); ++i)
                shown.emplace_back(widget, list->itemText(i));
        else if (!widget->objectName().isEmpty())
            shown.emplace_back(widget, ShownText(widget));
    }
    int chinese = 0;
    for (const auto& [widget, text] : shown) {
        for (const char32_t ch : text.toUcs4()) {
            if (ch == ' ')
                continue;
            chinese += ch > 0x2000;
            EXPECT_TRUE(CoveredByOwnFamilies(widget->font(), ch))
                << widget->objectName().toStdString() << ": U+" << std::hex << static_cast<unsigned>(ch);
        }
    }
    EXPECT_GT(chinese, 100) << "the walk reached the captions";
}

}  // namespace
