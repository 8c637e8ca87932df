// The reply dump's box (txtState): a multi-line text box with a vertical
// scroll bar that the operator may select in, copy from and type into, and
// that the reply handling fills with one line of hex at each reply.
#pragma once

#include <QPlainTextEdit>

namespace qz {

class DumpBox : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit DumpBox(QWidget* parent);

    // Makes `dump` the whole text, replacing what the box held (a reply's
    // dump, or what the operator typed). While the operator is in the box
    // the caret goes to its start; outside it, it ends after the text.
    void ShowDump(const QString& dump);
    // Empties the box, as before a command's reply.
    void Empty();
};

}  // namespace qz
