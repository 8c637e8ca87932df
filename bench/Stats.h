// Order statistics of a run of samples, and the small helpers the benches share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace qz::bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Summary {
    std::size_t n = 0;
    double median = NAN;
    double p99 = NAN;
    double mean = NAN;
};

inline Summary Summarise(std::vector<double> samples)
{
    Summary s;
    s.n = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // Nearest rank: the smallest sample with at least 99 % of them at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
    s.p99 = samples[std::max<std::size_t>(rank, 1) - 1];
    double sum = 0;
    for (double v : samples)
        sum += v;
    s.mean = sum / static_cast<double>(n);
    return s;
}

// User plus system CPU time of this process, in microseconds.
inline double ProcessCpuMicros()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6
         + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

inline double CpuMicros(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6
         + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Resident set size of this process in KiB (VmRSS, or another field of
// /proc/self/status such as RssAnon), or -1.
inline long ResidentKiB(const std::string& field = "VmRSS")
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        const std::string text(line);
        if (text.rfind(field + ":", 0) == 0) {
            kib = std::atol(text.c_str() + field.size() + 1);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

}  // namespace qz::bench
