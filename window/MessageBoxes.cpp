#include "window/MessageBoxes.h"

#include <QMessageBox>

namespace qz {

void QtMessageBoxes::Show(const QString& title, const QString& text, BoxIcon icon)
{
    QMessageBox box(icon == BoxIcon::Exclamation ? QMessageBox::Warning : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok, parent_);
    box.exec();
}

}  // namespace qz
