// The reply dump's box (txtState): a multi-line text box with a vertical
// scroll bar that the operator may select in, copy from and type into, and
// that the reply handling fills with one line of hex at each reply.
//
// A dump that fits on one line, shown while the operator is elsewhere, the
// box lays out and draws itself, from the glyphs it keeps for each byte's
// " XY", and repaints only the text's rectangle; the text document stays
// empty meanwhile. The moment the operator comes in (a click, the keys, the
// focus, a menu), or for any other text, the document takes the text and the
// text edit does the rest as it always does; so it does for an assistive
// technology, which reads the text from the document.
#pragma once

#include <QGlyphRun>
#include <QPlainTextEdit>
#include <QRawFont>

#include <array>
#include <optional>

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

    // The text and the document whichever of the two shows the text; they
    // hide QPlainTextEdit's own, which know only the document. document() and
    // textCursor() first hand a dump the box draws itself to the document.
    QString toPlainText() const;
    QTextDocument* document() const;
    QTextCursor textCursor() const;

    // Whether the box draws its text itself right now.
    bool DrawsItsText() const { return own_; }

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // One byte's " XY" as the document's layout shapes it.
    struct Token {
        QList<quint32> glyphs;
        QList<QPointF> positions;  // from the line's origin
        qreal advance = 0;
        bool usable = false;
    };

    bool MayDrawItself() const;
    qreal Room() const;
    bool DrawItself(const QString& dump);
    const Token* TokenOf(QChar high, QChar low, bool latin);
    bool FindOrigin();
    void TakeIntoDocument() const;
    void Forget();
    QRect TextRect() const;

    // While own_, text_ is shown from run_, and the document is empty.
    bool own_ = false;
    QString text_;
    QGlyphRun run_;
    qreal runAdvance_ = 0;
    // The box itself is changing the document: not the operator's text.
    bool changing_ = false;

    // By the line's script: a line with a letter in it is shaped as Latin
    // throughout, its digits too; one of digits alone is not.
    std::array<std::array<std::optional<Token>, 256>, 2> tokens_;
    QRawFont face_;
    std::optional<QPointF> origin_;  // where the document's first line starts
};

}  // namespace qz
