// commset_save FOLDER PORT RATE: one settings save, for the tests that run it
// as another user than root (who may write anywhere). Exit status: 0 saved,
// 1 not saved.
#include "serial/SettingsFile.h"

#include <QByteArray>
#include <QString>

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    const auto port = static_cast<std::int16_t>(QByteArray(argv[2]).toInt());
    const auto rate = static_cast<std::int16_t>(QByteArray(argv[3]).toInt());
    return qz::SaveCommSet(QString::fromLocal8Bit(argv[1]), port, rate) ? 0 : 1;
}
