// The report's formatters and the machine facts every section may print:
// one format for each kind of figure.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>

#include <time.h>

namespace qz::bench {

// printf into a string, of any length: the one wrapper of the report.
inline std::string VPrintf(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

__attribute__((format(printf, 1, 2))) inline std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = VPrintf(format, args);
    va_end(args);
    return text;
}

// Microseconds: whole from 1,000 on, fewer places the larger they are.
inline std::string Us(double v)
{
    if (std::isnan(v))
        return "-";
    return Printf(v >= 1000 ? "%.0f" : v >= 100 ? "%.1f" : "%.2f", v);
}

// Microseconds shown as milliseconds.
inline std::string Ms(double us) { return std::isnan(us) ? "-" : Printf("%.3f", us / 1000.0); }

inline std::string Ratio(double a, double b)
{
    if (std::isnan(a) || std::isnan(b) || b == 0)
        return "-";
    return Printf("%.3f×", a / b);
}

inline const char* Met(bool met) { return met ? "met" : "**not met**"; }

inline std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline std::string CpuModel()
{
    std::ifstream file("/proc/cpuinfo");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

inline long long MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace qz::bench
