#include "kvscan/output/progress.h"


namespace {

constexpr int kBarWidth = 30;

}  // namespace

CProgress::CProgress(bool bQuiet, ULONGLONG cbTotal, std::string label)
    : m_bShown(!bQuiet && cbTotal != 0 && IsConsole(STD_ERROR_HANDLE)), m_cbTotal(cbTotal), m_label(std::move(label))
{
}

std::string CProgress::Bar(ULONGLONG cbDone, ULONGLONG cbTotal)
{
    if (cbDone > cbTotal) cbDone = cbTotal;
    const int nPercent = cbTotal ? static_cast<int>(cbDone * 100 / cbTotal) : 100;
    const int cFilled = cbTotal ? static_cast<int>(cbDone * kBarWidth / cbTotal) : kBarWidth;
    std::string bar = "[" + std::string(cFilled, '#') + std::string(kBarWidth - cFilled, '-') + "] ";
    const std::string percent = std::to_string(nPercent) + "%";
    bar += std::string(4 - percent.size(), ' ') + percent;
    return bar + "  " + std::to_string(cbDone) + " of " + std::to_string(cbTotal) + " bytes";
}

void CProgress::Update(ULONGLONG cbDone)
{
    if (!m_bShown) return;
    const int nPercent = static_cast<int>((cbDone > m_cbTotal ? m_cbTotal : cbDone) * 100 / m_cbTotal);
    if (nPercent == m_nPercent) return;
    m_nPercent = nPercent;
    m_bDrawn = true;
    COutput::Write(STD_ERROR_HANDLE, "\r" + m_label + Bar(cbDone, m_cbTotal));
}

void CProgress::Finish()
{
    if (!m_bDrawn) return;
    m_bDrawn = false;
    COutput::Write(STD_ERROR_HANDLE, "\r\n");
}
