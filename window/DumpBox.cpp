#include "window/DumpBox.h"

#include <QTextCursor>
#include <QTextDocument>

namespace qz {

DumpBox::DumpBox(QWidget* parent) : QPlainTextEdit(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void DumpBox::ShowDump(const QString& dump)
{
    // Through the document: the box's own setPlainText lays the text out a
    // second time to bring its caret into view, which only matters while the
    // operator is in the box.
    document()->setPlainText(dump);
    if (hasFocus())
        setTextCursor(QTextCursor(document()));
}

void DumpBox::Empty() { clear(); }

}  // namespace qz
