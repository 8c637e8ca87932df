#include "window/MessageBoxes.h"

#include "window/Texts.h"

#include <QMessageBox>
#include <QPushButton>

namespace qz {

void QtMessageBoxes::Show(const QString& title, const QString& text, BoxIcon icon)
{
    QMessageBox box(icon == BoxIcon::Exclamation ? QMessageBox::Warning : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok, parent_);
    // Named here too, so that the button reads the same where Qt's own
    // Chinese catalogue is not installed.
    box.button(QMessageBox::Ok)->setText(QString::fromUtf8(texts::kOk));
    box.exec();
}

}  // namespace qz
