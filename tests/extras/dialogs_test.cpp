// The file dialogs of the exports and of recording: Qt's own, so that they
// speak Chinese under any locale (ctest runs this with LANG=C).
#include "extras/ExtrasCommon.h"
#include "window/QtChinese.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Filled from inside the poll callback. If no dialog is ever read, the false default of qtsOwn and
// the empty strings make the test fail.
struct Seen {
    QString title;
    bool qtsOwn = false;
    bool asksBeforeReplacing = false;
    QString fileName;
    QString save;
    QString cancel;
};

// Opens a chooser, reads its dialog once it is up and cancels it.
Seen WhatTheDialogShows(const qz::FileChooser& choose, const QString& suggestedName)
{
    Seen seen;
    // The chooser returns only after its dialog closes, so the reading must run from a timer
    // served by the dialog's own event loop. Ticks before the dialog is visible do nothing.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, qApp, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        seen.title = dialog->windowTitle();
        seen.qtsOwn = dialog->testOption(QFileDialog::DontUseNativeDialog);
        // The Qt option is a negative one, so its absence means the dialog asks.
        seen.asksBeforeReplacing = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
        // Looked up by the object name Qt's widget dialog gives its name field; without that field
        // fileName stays empty.
        if (const auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
            seen.fileName = name->text();
        if (const auto* buttons = dialog->findChild<QDialogButtonBox*>()) {
            seen.save = buttons->button(QDialogButtonBox::Save)
                            ? buttons->button(QDialogButtonBox::Save)->text()
                            : QString("<no save button>");
            seen.cancel = buttons->button(QDialogButtonBox::Cancel)->text();
        }
        // Ends the modal loop, which lets choose() below return; otherwise the test would hang.
        dialog->reject();
    });
    poll.start(10);
    EXPECT_EQ(choose(nullptr, suggestedName), QString());  // cancelled
    return seen;
}

struct ChooserCase {
    const char* name;
    qz::FileChooser choose;
    const char* title;
    bool asksBeforeReplacing;  // an export replaces; a recording appends
};

class FileDialogs : public ::testing::TestWithParam<ChooserCase> {
protected:
    static void SetUpTestSuite()
    {
        // Under a Chinese locale the texts could be Chinese even without InstallQtChinese, and a
        // pass would prove nothing.
        ASSERT_FALSE(QLocale::system().name().startsWith("zh")) << "run this under LANG=C";
        ASSERT_TRUE(qz::InstallQtChinese(*qApp));
    }
};

TEST_P(FileDialogs, AreQtsOwnAndChinese)
{
    const ChooserCase& c = GetParam();
    const Seen seen = WhatTheDialogShows(c.choose, QString::fromUtf8("趋势.csv"));
    EXPECT_EQ(seen.title, QString::fromUtf8(c.title));
    EXPECT_TRUE(seen.qtsOwn);
    EXPECT_EQ(seen.asksBeforeReplacing, c.asksBeforeReplacing);
    EXPECT_EQ(seen.fileName, QString::fromUtf8("趋势.csv"));
    // The button text keeps its mnemonic marker, so &S is part of the comparison.
    EXPECT_EQ(seen.save, QString::fromUtf8("保存(&S)"));
    EXPECT_EQ(seen.cancel, QString::fromUtf8("取消"));
}

// The lambda makes the case name the test suffix, as in
// Choosers/FileDialogs.AreQtsOwnAndChinese/Export, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Choosers, FileDialogs,
    ::testing::Values(ChooserCase{"Export", qz::ChooseCsvFileWithDialog, "导出CSV", true},
                      ChooserCase{"Record", qz::ChooseRecordFileWithDialog, "记录到文件", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
