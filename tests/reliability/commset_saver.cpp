// Saves comm.set over and over, alternating two lines, so that a test can
// kill it at any moment of a save. Prints "ready" once the first save is
// done. Usage: commset_saver FOLDER
#include "serial/SettingsFile.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (long long n = 0;; ++n) {
        const bool even = n % 2 == 0;
        if (!qz::WriteCommSet(folder, even ? 2 : 1, even ? 19200 : 9600))
            return 1;
        if (n == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
