#include "line/IsoTime.h"

#include <cstdio>
#include <cstdlib>

namespace qz::line {

std::string IsoTime(const timespec& realtime)
{
    // The date, time of day and offset change once a second at most: a poll
    // formats them again only then, and its milliseconds every time.
    thread_local time_t cachedSecond = -1;
    thread_local std::string head, offsetText;  // "2026-12-31T16:05:09", "+08:00"
    if (realtime.tv_sec != cachedSecond) {
        tm local{};
        localtime_r(&realtime.tv_sec, &local);
        char text[96];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        head = text;
        const int offset = static_cast<int>(local.tm_gmtoff / 60);  // minutes east of UTC
        const int absOffset = std::abs(offset) % (24 * 60);
        std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
        offsetText = text;
        cachedSecond = realtime.tv_sec;
    }
    const int ms = static_cast<int>(realtime.tv_nsec / 1'000'000);
    std::string text = head;
    text += '.';
    text += static_cast<char>('0' + ms / 100);
    text += static_cast<char>('0' + ms / 10 % 10);
    text += static_cast<char>('0' + ms % 10);
    text += offsetText;
    return text;
}

}  // namespace qz::line
