// commset_as_user UID FOLDER PORT RATE: one settings save as another user.
// The tests run as root, who may write anywhere; this drops to UID (group
// UID, no supplementary groups) first. Exit status: 0 saved, 1 not saved,
// 3 the user could not be taken on.
#include "serial/SettingsFile.h"

#include <QByteArray>
#include <QString>

#include <grp.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 5)
        return 2;
    const auto id = static_cast<uid_t>(QByteArray(argv[1]).toUInt());
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0 || ::geteuid() != id)
        return 3;
    const auto port = static_cast<std::int16_t>(QByteArray(argv[3]).toInt());
    const auto rate = static_cast<std::int16_t>(QByteArray(argv[4]).toInt());
    return qz::SaveCommSet(QString::fromLocal8Bit(argv[2]), port, rate) ? 0 : 1;
}
