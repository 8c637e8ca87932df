// Hostile operator input: a table of texts tried in every box that a
// handler reads, through the real window and serial control over a pty.
// Each case ends in the handler's own message or in its defined frame, and
// nothing else goes out on the line.
#include "tests/reliability/Reliability.h"
#include "protocol/numbers.h"
#include "protocol/reply.h"
#include "window/Texts.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace qz;
using qz::test::PtyPair;
using qz::test::WaitFor;
using qz::test::WindowHarness;

struct HostileText {
    const char* name;
    QString text;
};

// Every text here but "-0" is no number.
std::vector<HostileText> HostileTexts()
{
    return {
        {"empty", ""},
        {"spaces", "   "},
        {"beyond double", "1e309"},
        {"minus zero", "-0"},
        {"hex", "0x10"},
        {"full-width digits", QString::fromUtf8("１２")},
        {"NaN", "NaN"},
        {"inf", "inf"},
        {"decimal comma", "1,5"},
        {"two points", "1.5.5"},
        {"lone plus", "+"},
        {"lone point", "."},
        {"tab", "\t"},
        {"newline", "\n"},
        {"10000 digits", QString(10000, u'9')},
        {"1 MB", QString(1 << 20, u'7')},
    };
}

bool IsMinusZero(const HostileText& t) { return t.text == "-0"; }

QByteArray Bytes(const CmdFrame& frame)
{
    return QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
}

// What a handler must do with a box's text: exactly one message, or
// exactly one frame on the line, and nothing besides.
struct Outcome {
    std::optional<QString> message;
    QByteArray frame;
};

Outcome Message(const char* text) { return {QString::fromUtf8(text), {}}; }
Outcome Frame(const CmdFrame& frame) { return {std::nullopt, Bytes(frame)}; }

struct BoxCase {
    const char* name;
    std::function<QLineEdit*(const Controls&)> box;
    std::function<void(WindowHarness&)> run;
    Outcome notNumber;   // every text of the table but "-0"
    Outcome minusZero;
};

void ClickButton(QPushButton* Controls::*button, WindowHarness& h) { (h.c().*button)->click(); }

std::vector<BoxCase> BoxCases()
{
    auto query = [](WindowHarness& h) { ClickButton(&Controls::comDoOnce, h); };
    return {
        {"txtStationID", [](const Controls& c) { return c.txtStationID; }, query,
         Message(texts::kBadStation), Frame(QueryFrame(0, 3, 0, 2))},
        {"txtFunID", [](const Controls& c) { return c.txtFunID; }, query,
         Message(texts::kBadFunction), Frame(QueryFrame(1, 0, 0, 2))},
        {"txtDataLength", [](const Controls& c) { return c.txtDataLength; }, query,
         Message(texts::kBadLength), Frame(QueryFrame(1, 3, 0, 0))},
        {"txtStartID", [](const Controls& c) { return c.txtStartID; }, query,
         Message(texts::kBadStart), Frame(QueryFrame(1, 3, 0, 2))},
        {"txtTimerSet", [](const Controls& c) { return c.txtTimerSet; },
         [](WindowHarness& h) { ClickButton(&Controls::cmdOneM, h); },
         Message(texts::kIntervalNotNumber), Message(texts::kIntervalOutOfRange)},
        {"txtSetID(0)", [](const Controls& c) { return c.txtSetID[0]; },
         [](WindowHarness& h) { ClickButton(&Controls::cmdChangeID, h); },
         Message(texts::kBadOldAddress), Message(texts::kAddressZero)},
        {"txtSetID(1)", [](const Controls& c) { return c.txtSetID[1]; },
         [](WindowHarness& h) { ClickButton(&Controls::cmdChangeID, h); },
         Message(texts::kBadNewAddress), Message(texts::kAddressZero)},
        {"txtsetValue(0)", [](const Controls& c) { return c.txtsetValue[0]; },
         [](WindowHarness& h) { h.c().cmdSet[0]->click(); },
         Message(texts::kCalibrationNotNumber), Frame(*CalibrationFrame(0, 0.0F))},
        {"txtsetValue(1)", [](const Controls& c) { return c.txtsetValue[1]; },
         [](WindowHarness& h) { h.c().cmdSet[1]->click(); },
         Message(texts::kCalibrationNotNumber), Frame(*CalibrationFrame(1, 0.0F))},
    };
}

// A window whose COM1 is a bare pty: the test sees every byte sent.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        line = h.OpenOnPty();
        ASSERT_TRUE(line) << h.Error();
    }

    // Every box back to a text its handler takes, the port open again.
    void Reset()
    {
        const Controls& c = h.c();
        c.txtStationID->setText("1");
        c.txtFunID->setText("3");
        c.txtStartID->setText("0");
        c.txtDataLength->setText("2");
        c.txtTimerSet->setText("1000");
        c.txtSetID[0]->setText("1");
        c.txtSetID[1]->setText("2");
        c.txtsetValue[0]->setText("-80");
        c.txtsetValue[1]->setText("200");
        c.txtTAdj->setText("0");
        c.txtHAdj->setText("0");
        h.window->StopPolling();
        if (!h.comm->PortOpen())
            WindowHarness::Choose(c.Combo1, 0);
        ASSERT_TRUE(h.comm->PortOpen());
        Sent();
        h.boxes.shown.clear();
    }

    // Everything written to the line since the last call, once the
    // control's own queue is empty.
    QByteArray Sent()
    {
        EXPECT_TRUE(WaitFor([&] { return h.comm->OutBufferCount() == 0; }));
        QCoreApplication::processEvents();
        return line->ReadAvailable();
    }

    void Expect(const Outcome& expected)
    {
        if (expected.message) {
            ASSERT_EQ(h.boxes.Texts(), QStringList{*expected.message});
        } else {
            EXPECT_TRUE(h.boxes.shown.empty()) << h.boxes.Texts().join(" | ").toStdString();
        }
        EXPECT_EQ(Sent().toHex(' '), expected.frame.toHex(' '));
        EXPECT_TRUE(h.window->isEnabled());
    }

    WindowHarness h;
    PtyPair* line = nullptr;
};

TEST_F(Hostile, EveryTextInEveryBoxGivesItsMessageOrItsFrame)
{
    int tried = 0;
    for (const BoxCase& box : BoxCases()) {
        for (const HostileText& t : HostileTexts()) {
            SCOPED_TRACE(std::string(box.name) + " <- " + t.name);
            Reset();
            box.box(h.c())->setText(t.text);
            box.run(h);
            Expect(IsMinusZero(t) ? box.minusZero : box.notNumber);
            EXPECT_FALSE(h.window->Timer2()->isActive());
            ++tried;
        }
    }
    RecordProperty("cases", tried);
    std::printf("hostile input: %d box/text cases through the handlers\n", tried);
}

// The start, correction and value boxes are read when the reply comes.
TEST_F(Hostile, TextsInTheBoxesReadAtTheReplyNeverStopIt)
{
    const Controls& c = h.c();
    struct ReadAtReply {
        const char* name;
        QLineEdit* box;
        QString notNumber0, notNumber1;  // the value boxes after the reply
    } boxes[] = {
        {"txtStartID", c.txtStartID, "25.00", "60.00"},  // no number: slot 0
        {"txtTAdj", c.txtTAdj, "old", "60.00"},          // keeps its text
        {"txtHAdj", c.txtHAdj, "25.00", "old"},
    };
    for (const auto& box : boxes) {
        for (const HostileText& t : HostileTexts()) {
            SCOPED_TRACE(std::string(box.name) + " <- " + t.name);
            Reset();
            c.txtValue[0]->setText("old");
            c.txtValue[1]->setText("old");
            c.comDoOnce->click();
            ASSERT_EQ(Sent(), Bytes(QueryFrame(1, 3, 0, 2)));
            box.box->setText(t.text);
            const QString before = c.lblErrCounter->text();
            ASSERT_TRUE(line->Write(qz::test::kDefaultReply));
            ASSERT_TRUE(WaitFor([&] { return c.lblErrCounter->text() != before; }));
            EXPECT_EQ(c.txtState->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
            EXPECT_EQ(c.txtValue[0]->text(), IsMinusZero(t) ? "25.00" : box.notNumber0);
            EXPECT_EQ(c.txtValue[1]->text(), IsMinusZero(t) ? "60.00" : box.notNumber1);
            EXPECT_TRUE(h.boxes.shown.empty());
            EXPECT_TRUE(Sent().isEmpty());
        }
    }
}

// The boxes keep at most 32767 characters (Qt's limit), so the handlers
// never see the whole megabyte; the conversions they call get it here.
TEST(HostileTexts, ConversionsTakeEveryTextAtFullLength)
{
    for (const HostileText& t : HostileTexts()) {
        SCOPED_TRACE(t.name);
        const std::string text = t.text.toStdString();
        EXPECT_EQ(IsNumber(text), IsMinusZero(t));
        EXPECT_EQ(ToSingle(text).has_value(), IsMinusZero(t));
        EXPECT_EQ(FirstSlot(text), 0);
        EXPECT_EQ(ValueText(2500, text), IsMinusZero(t) ? std::optional<std::string>("25.00") : std::nullopt);
    }
}

// Typed into the lists, a text is no selection: the save says so, or
// falls back to 4800, and the line stays quiet.
TEST_F(Hostile, TextsTypedIntoTheListsAreNoSelection)
{
    const Controls& c = h.c();
    for (const HostileText& t : HostileTexts()) {
        SCOPED_TRACE(std::string("Combo1 <- ") + t.name);
        Reset();
        c.Combo1->lineEdit()->setText(t.text);
        emit c.Combo1->lineEdit()->textEdited(t.text);
        c.cmdCom->click();
        EXPECT_EQ(h.boxes.Texts(), QStringList{QString::fromUtf8(texts::kChoosePort)});
        EXPECT_EQ(h.ReadCommSet(), "1,9600\r\n");
        EXPECT_TRUE(Sent().isEmpty());
    }
    for (const HostileText& t : HostileTexts()) {
        SCOPED_TRACE(std::string("Combo2 <- ") + t.name);
        Reset();
        WindowHarness::Choose(c.Combo1, 0);
        c.Combo2->lineEdit()->setText(t.text);
        emit c.Combo2->lineEdit()->textEdited(t.text);
        c.cmdCom->click();
        EXPECT_EQ(h.boxes.Texts(), QStringList{QString::fromUtf8(texts::kSaved)});
        EXPECT_EQ(h.ReadCommSet(), "1,4800\r\n");
        EXPECT_TRUE(Sent().isEmpty());
    }
}

}  // namespace
