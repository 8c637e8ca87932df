// Qt's own texts in Chinese under any locale (ctest runs this with LANG=C):
// the message boxes' button, the text boxes' context menus, the file dialog.
#include "window/MessageBoxes.h"
#include "window/QtChinese.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Shows a box through QtMessageBoxes and reads its button's text while it is
// open; closing it ends Show.
QString ButtonTextOfShownBox()
{
    QString text = "<no box>";
    // Looks for the box every 10 ms until it is up, then closes it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, qApp, [&text, &poll] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll.stop();
        const auto buttons = box->buttons();
        text = buttons.size() == 1 ? buttons[0]->text() : QString("<%1 buttons>").arg(buttons.size());
        box->accept();
    });
    poll.start(10);
    qz::QtMessageBoxes boxes;
    boxes.Show("title", "text", qz::BoxIcon::None);
    return text;
}

QStringList ContextMenuTexts(QLineEdit& edit)
{
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text().section('\t', 0, 0);  // without the shortcut
    }
    return texts;
}

TEST(QtChinese, ButtonsMenusAndDialogsSpeakChineseUnderAnyLocale)
{
    ASSERT_FALSE(QLocale::system().name().startsWith("zh")) << "run this under LANG=C";
    QLineEdit edit("text");

    // Without Qt's catalogue the box's button is still Chinese.
    const QTemporaryDir empty;
    EXPECT_FALSE(qz::InstallQtChinese(*qApp, empty.path()));
    EXPECT_EQ(ButtonTextOfShownBox(), QString::fromUtf8("确定"));
    EXPECT_TRUE(ContextMenuTexts(edit).contains("&Copy"));

    ASSERT_TRUE(qz::InstallQtChinese(*qApp)) << "qtbase_zh_CN.qm not found in "
                                             << qz::QtTranslationsFolder().toStdString();
    EXPECT_EQ(ButtonTextOfShownBox(), QString::fromUtf8("确定"));
    const QStringList menu = ContextMenuTexts(edit);
    EXPECT_TRUE(menu.contains(QString::fromUtf8("复制(&C)"))) << menu.join(" | ").toStdString();
    EXPECT_TRUE(menu.contains(QString::fromUtf8("粘贴(&P)"))) << menu.join(" | ").toStdString();
    EXPECT_FALSE(menu.contains("&Copy"));

    // The lists' edit fields have the same menu.
    QComboBox list;
    list.setEditable(true);
    EXPECT_EQ(ContextMenuTexts(*list.lineEdit()), menu);

    // Qt's own file dialog, as the exports open it.
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("取消"));
}

}  // namespace
