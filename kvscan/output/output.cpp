#include "kvscan/output/output.h"

#include "kvscan/cli/interrupt.h"
#include "kvscan/output/text.h"

void COutput::Write(DWORD dwStdHandle, const std::string& text)
{
    const HANDLE h = ::GetStdHandle(dwStdHandle);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    size_t cbDone = 0;
    while (cbDone < text.size()) {
        DWORD cb = 0;
        if (!::WriteFile(h, text.data() + cbDone, static_cast<DWORD>(text.size() - cbDone), &cb, nullptr) || cb == 0)
            return;
        cbDone += cb;
    }
}

// Names come from daemons and from the store: nothing in them may reach the
// terminal as a control sequence.
void COutput::Line(const std::string& text) const { Write(STD_OUTPUT_HANDLE, TerminalText(text) + "\r\n"); }

void COutput::ErrorLine(const std::string& text) const { Write(STD_ERROR_HANDLE, TerminalText(text) + "\r\n"); }

void COutput::Document(const CJson& document) const { Write(STD_OUTPUT_HANDLE, document.Serialize() + "\r\n"); }

bool IsConsole(DWORD dwStdHandle)
{
    DWORD dwMode = 0;
    return ::GetConsoleMode(::GetStdHandle(dwStdHandle), &dwMode) != FALSE;
}

CConsoleCodePage::CConsoleCodePage() noexcept
{
    if (!IsConsole(STD_OUTPUT_HANDLE) && !IsConsole(STD_ERROR_HANDLE)) return;
    m_uSaved = ::GetConsoleOutputCP();
    if (m_uSaved != 0 && m_uSaved != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
}

CConsoleCodePage::~CConsoleCodePage()
{
    // The Ctrl+C handler outlives the object.
    Interrupt::Forget(this);
    Restore();
}

void CConsoleCodePage::Restore() noexcept
{
    const UINT uSaved = m_uSaved.exchange(0);
    if (uSaved != 0 && uSaved != CP_UTF8) ::SetConsoleOutputCP(uSaved);
}
