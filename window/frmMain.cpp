#include "window/frmMain.h"

#include "protocol/commands.h"
#include "protocol/numbers.h"
#include "protocol/reply.h"
#include "serial/Exchange.h"
#include "serial/PortList.h"
#include "serial/SerialControl.h"
#include "serial/SettingsFile.h"
#include "window/Texts.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <limits>
#include <optional>
#include <string>

namespace qz {

namespace {

constexpr int kPortSearchEnd = 24;  // the start-up looks at positions 0..24
constexpr std::int16_t kDefaultRate = 9600;
constexpr std::int16_t kRateWithoutSelection = kListedRates[0];  // the first item's
constexpr double kNoReading = std::numeric_limits<double>::quiet_NaN();

std::string Text(const QLineEdit* box) { return box->text().toStdString(); }

std::optional<double> NumberIn(const QLineEdit* box) { return ParseNumber(Text(box)); }

// A list has a selection only when an item was chosen; typing into its
// box takes the selection away, whatever the text shows.
const char kHandEdited[] = "qzHandEdited";

int ListIndex(const QComboBox* list)
{
    return list->property(kHandEdited).toBool() ? -1 : list->currentIndex();
}

void SelectItem(QComboBox* list, int index)
{
    list->setCurrentIndex(index);
    list->setProperty(kHandEdited, false);
}

void SetTextIfChanged(QLineEdit* box, const QString& text)
{
    if (box->text() != text)
        box->setText(text);
}

void SetBlack(QLineEdit* box)
{
    QPalette palette = box->palette();
    if (palette.color(QPalette::Text) == Qt::black)
        return;
    palette.setColor(QPalette::Text, Qt::black);
    box->setPalette(palette);
}

QByteArray ToBytes(const CmdFrame& frame)
{
    return QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
}

}  // namespace

frmMain::frmMain(SerialControl& comm, MessageBoxes& boxes, QString settingsFolder,
                 PortDescriber describePort, QWidget* parent)
    : QWidget(parent),
      comm_(comm),
      boxes_(boxes),
      settingsFolder_(std::move(settingsFolder)),
      describePort_(std::move(describePort))
{
    setObjectName("frmMain");
    c_ = BuildLayout(this);
    timer2_ = new QTimer(this);
    timer2_->setObjectName("Timer2");
    // A 50 ms poll must be kept to the millisecond, not to Qt's coarse 5 %.
    timer2_->setTimerType(Qt::PreciseTimer);
    // The controls every exchange rewrites paint their own background, so a
    // cycle repaints them alone and not the groups and captions under them.
    for (QWidget* busy : std::initializer_list<QWidget*>{
             c_.txtCommand, c_.txtState, c_.txtValue[0], c_.txtValue[1], c_.lblErrCounter,
             c_.lblCounter, c_.Picture2})
        busy->setAutoFillBackground(true);
    RefreshPortToolTips();
    Load();
    WireEvents();
}

frmMain::~frmMain()
{
    // The widget's own teardown (hiding, focus moving out of the lists) still
    // emits signals; none may reach a handler of the window being destroyed.
    for (QObject* child : findChildren<QObject*>())
        disconnect(child, nullptr, this, nullptr);
    disconnect(&comm_, nullptr, this, nullptr);
    timer2_->stop();
    comm_.setPortOpen(false);
}

void frmMain::WireEvents()
{
    for (QComboBox* list : {c_.Combo1, c_.Combo2}) {
        connect(list, &QComboBox::activated, this, [this, list] {
            if (!typedCommit_)
                list->setProperty(kHandEdited, false);
        });
        if (list->lineEdit()) {
            connect(list->lineEdit(), &QLineEdit::textEdited, this,
                    [list] { list->setProperty(kHandEdited, true); });
            list->lineEdit()->installEventFilter(this);
        }
    }
    connect(c_.Combo1, &QComboBox::activated, this, [this] {
        if (!typedCommit_)
            PortSelection();
    });
    connect(c_.cmdCom, &QPushButton::clicked, this, &frmMain::SettingsSave);
    connect(c_.comDoOnce, &QPushButton::clicked, this, &frmMain::SingleQuery);
    connect(c_.cmdOneM, &QPushButton::clicked, this, &frmMain::StartPolling);
    connect(c_.cmdStopOnce, &QPushButton::clicked, this, &frmMain::StopPolling);
    connect(timer2_, &QTimer::timeout, this, &frmMain::PollingTick);
    connect(c_.cmdChangeID, &QPushButton::clicked, this, &frmMain::ChangeAddress);
    connect(c_.cmdReadAdd, &QPushButton::clicked, this, &frmMain::ReadAddress);
    connect(c_.cmdSet[0], &QPushButton::clicked, this, [this] { WriteCalibration(0); });
    connect(c_.cmdSet[1], &QPushButton::clicked, this, [this] { WriteCalibration(1); });
    connect(&comm_, &SerialControl::OnComm, this, &frmMain::ReplyHandling);
    c_.Combo1->view()->installEventFilter(this);
}

// ---------------------------------------------------------------- start-up

void frmMain::Load()
{
    c_.PictureShow->setVisible(true);
    // A missing, damaged or out-of-range comm.set is taken as no file: the
    // window comes up on its defaults and the file stays as it is.
    const auto saved = ReadCommSet(settingsFolder_);
    commNum_ = saved ? saved->first : 0;
    commRate_ = saved ? saved->second : 0;
    c_.txtStationID->setText("1");
    ConfigureControl(saved.has_value());
    SelectSavedRate();
    SelectSavedPort();
}

void frmMain::ConfigureControl(bool saved)
{
    bool usable = saved && comm_.setCommPort(commNum_);
    comm_.setInputMode(1);
    comm_.setInputLen(0);
    comm_.setInBufferCount(0);
    comm_.setOutBufferCount(0);
    comm_.setSThreshold(0);
    comm_.setRThreshold(1);

    if (commRate_ == 0)
        commRate_ = kDefaultRate;
    if (usable && (commRate_ < 0 || !comm_.setSettings(SettingsText())))
        usable = false;
    // Numbers the control refuses count as no file too.
    if (!usable) {
        commNum_ = 0;
        commRate_ = kDefaultRate;
        comm_.setSettings(SettingsText());
    }
}

void frmMain::SelectSavedRate()
{
    for (int i = 0; i < 4 && i < c_.Combo2->count(); ++i) {
        const auto rate = ParseNumber(c_.Combo2->itemText(i).toStdString());
        if (rate && *rate == commRate_)
            SelectItem(c_.Combo2, i);
    }
}

void frmMain::SelectSavedPort()
{
    const QString wanted = QStringLiteral("COM") + QString::number(commNum_);
    for (int i = 0; i <= kPortSearchEnd && i < c_.Combo1->count(); ++i) {
        if (c_.Combo1->itemText(i) == wanted) {
            SelectItem(c_.Combo1, i);
            PortSelection();
            // The saved port is listed but did not open: polling waits for
            // the operator, who is told once the window stands.
            startupPortFailed_ = !comm_.PortOpen();
            if (startupPortFailed_)
                commReady_ = false;
            return;
        }
    }
}

void frmMain::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shownOnce_)
        return;
    shownOnce_ = true;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    if (startupPortFailed_) {
        // Told once the window stands, so the operator sees what failed.
        QTimer::singleShot(0, this, [this] {
            Tell(QString::fromUtf8(texts::kStartupPortPrefix) + QString::number(commNum_) +
                     QString::fromUtf8(texts::kStartupPortSuffix),
                 QString::fromUtf8(texts::kStartupPortTitle), BoxIcon::None);
        });
    }
}

void frmMain::closeEvent(QCloseEvent* event)
{
    timer2_->stop();
    comm_.setPortOpen(false);
    QWidget::closeEvent(event);
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == c_.Combo1->view() && event->type() == QEvent::Show)
        RefreshPortToolTips();
    // Leaving a list's box, or Enter in it, makes the list pick the item its
    // typed text names and report it as activated. That is not the operator
    // choosing an item: while such an event is delivered, activations count
    // for nothing.
    const bool listBox = watched == c_.Combo1->lineEdit() || watched == c_.Combo2->lineEdit();
    const auto* key = event->type() == QEvent::KeyPress ? static_cast<QKeyEvent*>(event) : nullptr;
    if (listBox && (event->type() == QEvent::FocusOut ||
                    (key && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)))) {
        typedCommit_ = true;
        QTimer::singleShot(0, this, [this] { typedCommit_ = false; });
    }
    return QWidget::eventFilter(watched, event);
}

void frmMain::RefreshPortToolTips()
{
    if (!describePort_)
        return;
    for (int i = 0; i < c_.Combo1->count() && i < kListedPorts; ++i)
        c_.Combo1->setItemData(i, describePort_(i + 1), Qt::ToolTipRole);
}

// ----------------------------------------------------------- port settings

QString frmMain::SettingsText() const
{
    return QString::number(commRate_) + QStringLiteral(",N,8,1");
}

void frmMain::OpenOnComm()
{
    if (!comm_.setRThreshold(1))
        return;
    comm_.setInputMode(1);
}

// Steps 3 of the port selection and the save: the number in force is what
// the control reports, the new one if it took it.
void frmMain::ChoosePortFromList()
{
    comm_.setCommPort(ListIndex(c_.Combo1) + 1);
    commNum_ = static_cast<std::int16_t>(comm_.CommPort());
}

// Runs in skip mode: a step that fails is passed over in silence.
void frmMain::PortSelection()
{
    if (comm_.PortOpen())
        comm_.setPortOpen(false);
    if (ListIndex(c_.Combo1) < 0) {
        Tell(texts::kChoosePort);
        return;
    }
    ChoosePortFromList();
    comm_.setSettings(SettingsText());
    if (comm_.PortOpen())
        return;
    comm_.setPortOpen(true);
    OpenOnComm();
    commReady_ = true;
}

// Runs in skip mode like the port selection.
void frmMain::SettingsSave()
{
    if (comm_.PortOpen())
        comm_.setPortOpen(false);
    if (ListIndex(c_.Combo1) < 0) {
        Tell(texts::kChoosePort);
        return;
    }
    ChoosePortFromList();
    const int rateIndex = ListIndex(c_.Combo2);
    const auto chosen = rateIndex >= 0 ? ParseNumber(c_.Combo2->itemText(rateIndex).toStdString())
                                       : std::nullopt;
    commRate_ = chosen ? ToInt16(*chosen).value_or(kRateWithoutSelection) : kRateWithoutSelection;
    comm_.setSettings(SettingsText());
    if (comm_.PortOpen()) {
        Tell(texts::kPortInUse, texts::kPortInUseTitle, BoxIcon::Exclamation);
        return;
    }
    comm_.setPortOpen(true);
    OpenOnComm();
    commReady_ = true;
    if (SaveCommSet(settingsFolder_, commNum_, commRate_))
        Tell(texts::kSaved, texts::kSavedTitle);
}

// -------------------------------------------------------- shared pieces

void frmMain::Tell(const char* text, const char* title, BoxIcon icon)
{
    Tell(QString::fromUtf8(text), QString::fromUtf8(title ? title : texts::kAppTitle), icon);
}

// Every box of the window goes through here: while one is open, the
// polling tick stands still, so no second box can stack on the first.
void frmMain::Tell(const QString& text, const QString& title, BoxIcon icon)
{
    boxOpen_ = true;
    boxes_.Show(title, text, icon);
    boxOpen_ = false;
}

void frmMain::ShowLamp(QLabel* lamp) { lamp->raise(); }

void frmMain::EmptyDump() { c_.txtState->Empty(); }

void frmMain::ShowEcho(const CmdFrame& frame)
{
    exchange_.CmdText = CommandEcho(frame);
    c_.txtCommand->setText(QString::fromStdString(exchange_.CmdText));
}

// The tail of the address and calibration commands: they show their echo
// before the write, also when the port is closed and nothing goes out.
void frmMain::EchoAndSend(const CmdFrame& frame)
{
    exchange_.CmdText = CommandEcho(frame);
    comm_.setRThreshold(kAddressReplyLength);
    c_.txtCommand->setText(QString::fromStdString(exchange_.CmdText));
    if (comm_.PortOpen()) {
        ShowLamp(c_.imgConnected);
        SendFrame(frame);
    } else {
        ShowLamp(c_.imgNotConnected);
    }
}

void frmMain::SendFrame(const CmdFrame& frame)
{
    const QByteArray bytes = ToBytes(frame);
    comm_.Output(bytes);
    emit FrameSent(bytes);
}

// ------------------------------------------------------ query and polling

void frmMain::SingleQuery()
{
    c_.PictureShow->setVisible(true);
    exchange_.CmdText.clear();

    const std::string station = Text(c_.txtStationID), function = Text(c_.txtFunID),
                      length = Text(c_.txtDataLength), start = Text(c_.txtStartID);
    const QueryTexts boxes{station, function, length, start};
    if (const char* refusal = CheckQuery(boxes)) {
        Tell(refusal);
        return;
    }
    const CmdFrame frame = QueryFrameFor(boxes);
    EmptyDump();

    // From here on a step that fails is passed over.
    if (!comm_.PortOpen()) {
        Tell(texts::kPortClosed);
        ShowLamp(c_.imgNotConnected);
        commReady_ = false;
        return;
    }
    ShowLamp(c_.ImgYellow);
    PrepareForReply(comm_);

    exchange_.ReplyLen = static_cast<std::int16_t>(QueryReplyLength(frame[5]));
    comm_.setRThreshold(exchange_.ReplyLen);
    exchange_.ReplyKind = kQueryReply;
    SendFrame(frame);
    ShowEcho(frame);
}

void frmMain::StartPolling()
{
    c_.PictureShow->setVisible(true);
    c_.lblCounter->setText("1");
    exchange_.ErrCount = 1;
    c_.lblErrCounter->setText("1");

    const auto interval = CheckInterval(Text(c_.txtTimerSet));
    if (!interval) {
        Tell(interval.refusal);
        return;
    }
    timer2_->setInterval(*interval.value);
    timer2_->start();
}

void frmMain::StopPolling()
{
    c_.PictureShow->setVisible(true);
    timer2_->stop();
}

void frmMain::PollingTick()
{
    if (boxOpen_)
        return;
    if (!NumberIn(c_.txtDataLength))
        c_.txtDataLength->setText("1");
    double counter = ParseNumber(c_.lblCounter->text().toStdString()).value_or(0);
    if (counter > 65535) {
        counter = 0;
        c_.lblCounter->setText("0");
    }
    if (!commReady_)
        return;
    c_.lblCounter->setText(QString::fromStdString(NumberToText(static_cast<long long>(counter) + 1)));
    SingleQuery();
}

// ------------------------------------------------- address and calibration

void frmMain::ChangeAddress()
{
    const std::string current = Text(c_.txtSetID[0]), next = Text(c_.txtSetID[1]);
    const AddressTexts boxes{current, next};
    if (const char* refusal = CheckAddressTexts(boxes)) {
        Tell(refusal);
        return;
    }
    exchange_.CmdText.clear();
    if (const char* refusal = CheckAddressRules(boxes)) {
        Tell(refusal);
        return;
    }
    exchange_.ReplyKind = kAddressReply;
    EmptyDump();
    PrepareForReply(comm_);
    const auto frame = ChangeAddressFrameFor(boxes);
    if (!frame) {
        Tell(frame.refusal);
        return;
    }
    exchange_.ReplyLen = kAddressReplyLength;
    EchoAndSend(*frame.value);
}

void frmMain::ReadAddress()
{
    EmptyDump();
    exchange_.ReplyKind = kAddressReply;
    exchange_.CmdText.clear();
    PrepareForReply(comm_);
    EchoAndSend(ReadAddressFrame());
}

void frmMain::WriteCalibration(int index)
{
    if (index < 0 || index > 1)
        return;
    const auto value = CheckCalibration(Text(c_.txtsetValue[static_cast<std::size_t>(index)]));
    if (!value) {
        Tell(value.refusal);
        return;
    }
    exchange_.ReplyKind = kAddressReply;
    exchange_.CmdText.clear();
    EmptyDump();
    PrepareForReply(comm_);
    const auto frame = CalibrationFrameFor(index, *value.value);
    if (!frame) {
        Tell(frame.refusal);
        return;
    }
    exchange_.ReplyLen = kAddressReplyLength;
    EchoAndSend(*frame.value);
}

// ---------------------------------------------------------- reply handling

void frmMain::ReplyHandling()
{
    const int event = comm_.CommEvent();
    const std::string startId = Text(c_.txtStartID);
    const std::string tAdj = Text(c_.txtTAdj);
    const std::string hAdj = Text(c_.txtHAdj);
    QByteArray bytes;
    const ReplyOutcome outcome = TakeReply(exchange_, comm_, {startId, tAdj, hAdj}, &bytes);

    c_.lblErrCounter->setText(QString::fromStdString(NumberToText(exchange_.ErrCount)));
    if (outcome.received) {
        c_.txtState->ShowDump(QString::fromStdString(outcome.dump));
        for (std::size_t slot = 0; slot < outcome.values.size(); ++slot) {
            const auto& update = outcome.values[slot];
            if (!update)
                continue;
            if (update->text) {
                SetTextIfChanged(c_.txtValue[slot], QString::fromStdString(*update->text));
                readingsShown_[slot] = update->reading.value_or(kNoReading);
            }
            SetBlack(c_.txtValue[slot]);
        }
        if (outcome.learnedAddress) {
            const QString address = QString::fromStdString(*outcome.learnedAddress);
            c_.txtSetID[0]->setText(address);
            c_.txtStationID->setText(address);
        }
        ShowLamp(c_.imgConnected);
    }
    // Only a reply that brought every register awaited is a reading: after a
    // short or empty one the boxes still hold the last readings.
    if (outcome.received && exchange_.ReplyKind == kQueryReply &&
        exchange_.ReplyLen >= QueryReplyLength(1) && bytes.size() >= exchange_.ReplyLen - 2)
        emit ReadingsShown(readingsShown_[0], readingsShown_[1]);
    emit EventHandled(event, bytes);
}

}  // namespace qz
