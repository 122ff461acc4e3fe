#pragma once
// The benchmarks' clock and their "fastest of the runs".

#include <windows.h>

#include <cstddef>

namespace kvbench {

/// Milliseconds on the performance counter, from an arbitrary origin.
inline double NowMs()
{
    static const LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

/// \brief The fastest of a set of timed runs, with what the fastest one read.
struct FASTEST {
    double dBestMs = 1e30;
    unsigned long cReadsOfBest = 0;
    size_t cbOfBest = 0;
    void Add(double dMs, unsigned long cReads = 0, size_t cb = 0)
    {
        if (dMs < dBestMs) {
            dBestMs = dMs;
            cReadsOfBest = cReads;
            cbOfBest = cb;
        }
    }
};

}  // namespace kvbench
