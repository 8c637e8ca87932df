// Qt's own texts (the message boxes' buttons, the text boxes' context
// menus, the file dialogs) in simplified Chinese, whatever the user's locale:
// the window's own texts are Chinese, and so must be everything around them.
#pragma once

#include <QString>

class QCoreApplication;

namespace qz {

// Where Qt's own catalogues are installed (Debian: qt6-translations-l10n).
QString QtTranslationsFolder();

// Makes Chinese the default locale and loads qtbase_zh_CN.qm from `folder`
// into `app`. False when the catalogue is not there; the program still
// speaks Chinese where it matters most (QtMessageBoxes names its button).
bool InstallQtChinese(QCoreApplication& app, const QString& folder = QtTranslationsFolder());

}  // namespace qz
