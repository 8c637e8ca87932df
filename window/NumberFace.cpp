/*
 * Lays out every ordered pair of the number characters in the font as given and in a copy that
 * prefers no shaping, and hands out that copy only if no pair differs.
 */
#include "window/NumberFace.h"

#include <QGlyphRun>
#include <QString>
#include <QTextLayout>

#include <vector>

namespace qz {

namespace {

constexpr char kNumberCharacters[] = "0123456789-";

// Glyph indexes must match exactly, positions under QPointF's approximate equality.
struct Placed {
    std::vector<quint32> glyphs;
    std::vector<QPointF> positions;
    bool operator==(const Placed&) const = default;
};

Placed Lay(const QFont& font, const QString& text)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    Placed placed;
    // Runs are joined into one list, so a mere difference in how the text is split into runs does
    // not count.
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (const quint32 glyph : run.glyphIndexes())
            placed.glyphs.push_back(glyph);
        for (const QPointF& at : run.positions())
            placed.positions.push_back(at);
    }
    return placed;
}

}  // namespace

bool NumbersNeedNoShaping(const QFont& font)
{
    QFont unshaped = font;
    // The strategy flags already set on the font are kept.
    unshaped.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    const QString characters = QString::fromLatin1(kNumberCharacters);
    for (const QChar first : characters) {
        for (const QChar second : characters) {
            const QString pair = QString(first) + second;
            if (!(Lay(font, pair) == Lay(unshaped, pair)))
                return false;
        }
    }
    return true;
}

QFont NumberFace(const QFont& font)
{
    if (!NumbersNeedNoShaping(font))
        return font;
    QFont unshaped = font;
    unshaped.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    return unshaped;
}

}  // namespace qz
