#pragma once
// Where kvscan's output goes: text for people, or one JSON document.

#include "kvscan/output/json.h"

#include <windows.h>

#include <atomic>
#include <string>

/// \brief The program's two streams.
///
/// Both carry UTF-8 (a console is switched to UTF-8 output for the run, see
/// CConsoleCodePage).  In JSON mode standard output holds exactly one
/// document, the command's result or its failure; in text mode results go to
/// standard output and failures, as "kvscan <command>: <what>: <sentence>
/// (<code>)", to standard error.
class COutput {
public:
    explicit COutput(bool bJson) noexcept : m_bJson(bJson) {}

    bool IsJson() const noexcept { return m_bJson; }
    /// One line of the text result.
    void Line(const std::string& text) const;
    /// One line of a failure report.
    void ErrorLine(const std::string& text) const;
    /// The JSON document.
    void Document(const CJson& document) const;

    static void Write(DWORD dwStdHandle, const std::string& text);

private:
    bool m_bJson;
};

/// Whether a standard handle is a console (not a file or a pipe).
bool IsConsole(DWORD dwStdHandle);

/// \brief The console's output code page switched to UTF-8 for the life of the
/// object and put back as it was afterwards (also from the Ctrl+C handler,
/// through Restore).  Does nothing when neither output stream is a console.
class CConsoleCodePage {
public:
    CConsoleCodePage() noexcept;
    ~CConsoleCodePage();
    CConsoleCodePage(const CConsoleCodePage&) = delete;
    CConsoleCodePage& operator=(const CConsoleCodePage&) = delete;
    /// Puts the saved code page back, once.
    void Restore() noexcept;

private:
    std::atomic<UINT> m_uSaved{0};
};
