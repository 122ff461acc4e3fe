#pragma once
// A long command's progress on standard error.

#include "kvscan/output/output.h"

#include <windows.h>

#include <string>

/// \brief A bar with bytes and percent on standard error, redrawn in place;
/// shown only when standard error is a console and not silenced.
class CProgress {
public:
    /// pszLabel comes before the bar ("page 3 of 10 ").
    CProgress(bool bQuiet, ULONGLONG cbTotal, std::string label = {});
    ~CProgress() { Finish(); }
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    /// Draws the bar for cbDone bytes when its percent has changed.
    void Update(ULONGLONG cbDone);
    /// Ends the bar's line (once).
    void Finish();

    /// "[#####---------------]  25%  1234 of 4936 bytes".
    static std::string Bar(ULONGLONG cbDone, ULONGLONG cbTotal);

private:
    bool m_bShown;
    bool m_bDrawn = false;
    ULONGLONG m_cbTotal;
    int m_nPercent = -1;
    std::string m_label;
};
