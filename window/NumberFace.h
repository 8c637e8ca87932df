// The face of a label that only ever shows numbers the program writes (the
// two counters): where the font places the digits and the minus sign the same
// with and without OpenType shaping, as most faces do, shaping is skipped, so
// that each new number is not run through the font's layout tables again.
#pragma once

#include <QFont>

namespace qz {

// `font`, told to skip shaping where that leaves every pair of the
// characters "0123456789-" in the same glyphs at the same places.
QFont NumberFace(const QFont& font);

// Whether that holds for `font`.
bool NumbersNeedNoShaping(const QFont& font);

}  // namespace qz
