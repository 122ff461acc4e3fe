/*
 * Sends text and JSON as bytes to the process's standard handles, with CR LF appended first; a
 * missing handle or a failed write ends the output without telling the caller.
 */
#include "tools/kvscan/output.h"

COutput::COutput(bool bJson) noexcept : m_bJson(bJson)
{
    DWORD dwMode = 0;
    // GetConsoleMode fails for a file or pipe, so redirected output leaves the console's code page
    // alone.
    if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &dwMode)) ::SetConsoleOutputCP(CP_UTF8);
}

void COutput::Write(DWORD dwStdHandle, const std::string& text)
{
    const HANDLE h = ::GetStdHandle(dwStdHandle);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    size_t cbDone = 0;
    // WriteFile may take fewer bytes than offered, as on a pipe, so the rest is offered again.
    while (cbDone < text.size()) {
        DWORD cb = 0;
        if (!::WriteFile(h, text.data() + cbDone, static_cast<DWORD>(text.size() - cbDone), &cb, nullptr) || cb == 0)
            return;
        cbDone += cb;
    }
}

void COutput::Line(const std::string& text) const { Write(STD_OUTPUT_HANDLE, text + "\r\n"); }

void COutput::ErrorLine(const std::string& text) const { Write(STD_ERROR_HANDLE, text + "\r\n"); }

void COutput::Document(const CJson& document) const { Write(STD_OUTPUT_HANDLE, document.Serialize() + "\r\n"); }
