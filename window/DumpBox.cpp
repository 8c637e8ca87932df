#include "window/DumpBox.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace qz {

namespace {

int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// What the operator does in the box (or its viewport), for which the text
// edit needs the text in its document.
bool OperatorComesIn(QEvent::Type type)
{
    switch (type) {
    case QEvent::FocusIn:
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::DragEnter:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// Room the glyphs may take beyond their advance and line (antialiasing,
// side bearings).
constexpr int kInkMargin = 2;

}  // namespace

DumpBox::DumpBox(QWidget* parent) : QPlainTextEdit(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Anything else that writes the document (setPlainText, a paste, undo)
    // takes over from a dump the box draws itself.
    connect(QPlainTextEdit::document(), &QTextDocument::contentsChanged, this, [this] {
        if (!changing_ && own_) {
            viewport()->update(TextRect());
            own_ = false;
            text_.clear();
        }
    });
}

// While the operator is in the box, or an assistive technology reads it
// (which reads the document), the document holds every text.
bool DumpBox::MayDrawItself() const { return !hasFocus() && !QAccessible::isActive(); }

void DumpBox::ShowDump(const QString& dump)
{
    if (MayDrawItself() && DrawItself(dump))
        return;
    own_ = false;
    text_.clear();
    // Through the document: the box's own setPlainText lays the text out a
    // second time to bring its caret into view, which only matters while the
    // operator is in the box.
    QPlainTextEdit::document()->setPlainText(dump);
    if (hasFocus())
        setTextCursor(QTextCursor(QPlainTextEdit::document()));
}

void DumpBox::Empty()
{
    if (MayDrawItself() && DrawItself(QString()))
        return;
    own_ = false;
    text_.clear();
    clear();
}

QString DumpBox::toPlainText() const { return own_ ? text_ : QPlainTextEdit::toPlainText(); }

QTextDocument* DumpBox::document() const
{
    TakeIntoDocument();
    return QPlainTextEdit::document();
}

QTextCursor DumpBox::textCursor() const
{
    TakeIntoDocument();
    return QPlainTextEdit::textCursor();
}

// Lays the dump out from the bytes' glyphs; false where the document must
// show it: another text than a dump, one that would wrap, a face that
// lacks a glyph.
bool DumpBox::DrawItself(const QString& dump)
{
    if (dump.size() % 3 != 0 || !FindOrigin())
        return false;
    QList<quint32> glyphs;
    QList<QPointF> positions;
    glyphs.reserve(dump.size());
    positions.reserve(dump.size());
    bool latin = false;
    for (const QChar c : dump)
        latin = latin || (c >= u'A' && c <= u'F');
    qreal x = 0;
    for (qsizetype i = 0; i < dump.size(); i += 3) {
        if (dump[i] != u' ')
            return false;
        const Token* token = TokenOf(dump[i + 1], dump[i + 2], latin);
        if (!token)
            return false;
        glyphs += token->glyphs;
        for (const QPointF& p : token->positions)
            positions.append(*origin_ + QPointF(x, 0) + p);
        x += token->advance;
    }
    if (x > Room())
        return false;

    if (!own_ && !QPlainTextEdit::document()->isEmpty()) {
        changing_ = true;
        clear();
        changing_ = false;
        viewport()->update();
    }
    const QRect before = own_ ? TextRect() : QRect();
    run_ = QGlyphRun();
    run_.setRawFont(face_);
    run_.setGlyphIndexes(glyphs);
    run_.setPositions(positions);
    runAdvance_ = x;
    const bool changed = !own_ || text_ != dump;
    own_ = true;
    text_ = dump;
    if (changed)
        viewport()->update(before.united(TextRect()));
    return true;
}

const DumpBox::Token* DumpBox::TokenOf(QChar high, QChar low, bool latin)
{
    const int h = HexValue(high), l = HexValue(low);
    if (h < 0 || l < 0)
        return nullptr;
    std::optional<Token>& slot = tokens_[latin][static_cast<std::size_t>(h * 16 + l)];
    if (!slot) {
        Token& token = slot.emplace();
        // In a Latin line, the token is shaped after a letter and measured
        // from its space on.
        const QString context = latin ? QStringLiteral("A") : QString();
        QTextLayout layout(context + u' ' + high + low, QPlainTextEdit::document()->defaultFont());
        layout.setTextOption(QPlainTextEdit::document()->defaultTextOption());
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLeadingIncluded(true);
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, 0));
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        const qsizetype skip = context.size();
        // One face for the whole dump: the glyphs of one run, one a character.
        if (runs.size() == 1 && runs[0].glyphIndexes().size() == skip + 3 &&
            (!face_.isValid() || runs[0].rawFont() == face_)) {
            face_ = runs[0].rawFont();
            const QList<QPointF> positions = runs[0].positions();
            const QPointF start(positions[skip].x(), 0);
            // The space draws nothing: only the two digits' glyphs are kept.
            token.glyphs = runs[0].glyphIndexes().mid(skip + 1);
            for (qsizetype i = skip + 1; i < positions.size(); ++i)
                token.positions.append(positions[i] - start);
            token.advance = line.horizontalAdvance() - start.x();
            token.usable = true;
        }
    }
    return slot->usable ? &*slot : nullptr;
}

// Where the document puts its first line: found once by letting it lay out
// a byte.
bool DumpBox::FindOrigin()
{
    if (origin_)
        return true;
    QTextDocument* doc = QPlainTextEdit::document();
    const QString kept = own_ ? QString() : doc->toPlainText();
    changing_ = true;
    doc->setPlainText(QStringLiteral(" 00"));
    const QTextBlock block = doc->firstBlock();
    const QPointF blockAt = blockBoundingGeometry(block).topLeft() + contentOffset();
    // The token's glyphs lie as they would on this line: the same face,
    // the leading included alike.
    const QTextLayout* laid = block.layout();
    if (laid && laid->lineCount() == 1)
        origin_ = blockAt + laid->position() + laid->lineAt(0).position();
    doc->setPlainText(kept);
    changing_ = false;
    return origin_.has_value();
}

void DumpBox::TakeIntoDocument() const
{
    if (!own_)
        return;
    auto* self = const_cast<DumpBox*>(this);
    const QString text = text_;
    self->own_ = false;
    self->text_.clear();
    self->changing_ = true;
    // As a dump written outside the box: the caret after the text.
    QPlainTextEdit::document()->setPlainText(text);
    self->moveCursor(QTextCursor::End);
    self->changing_ = false;
    self->viewport()->update();
}

void DumpBox::Forget()
{
    for (auto& script : tokens_)
        for (auto& token : script)
            token.reset();
    face_ = QRawFont();
    origin_.reset();
}

QRect DumpBox::TextRect() const
{
    const QList<QPointF> positions = run_.positions();
    if (!own_ || positions.isEmpty())
        return {};
    const QFontMetricsF metrics(QPlainTextEdit::document()->defaultFont());
    const QRectF ink(origin_->x(), positions.front().y() - metrics.ascent(), runAdvance_, metrics.height());
    return ink.toAlignedRect().adjusted(-kInkMargin, -kInkMargin, kInkMargin, kInkMargin);
}

bool DumpBox::event(QEvent* event)
{
    if (OperatorComesIn(event->type()))
        TakeIntoDocument();
    return QPlainTextEdit::event(event);
}

bool DumpBox::viewportEvent(QEvent* event)
{
    if (OperatorComesIn(event->type()))
        TakeIntoDocument();
    return QPlainTextEdit::viewportEvent(event);
}

void DumpBox::paintEvent(QPaintEvent* event)
{
    if (!own_) {
        QPlainTextEdit::paintEvent(event);
        return;
    }
    if (text_.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(palette().text().color());
    painter.drawGlyphRun(QPointF(0, 0), run_);
}

// The width a line has in the document before it wraps.
qreal DumpBox::Room() const
{
    return viewport()->width() - 2 * QPlainTextEdit::document()->documentMargin();
}

void DumpBox::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    // A line that no longer fits is the document's, to wrap.
    if (own_ && runAdvance_ > Room())
        TakeIntoDocument();
}

void DumpBox::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        TakeIntoDocument();
        Forget();
    }
    QPlainTextEdit::changeEvent(event);
}

}  // namespace qz
