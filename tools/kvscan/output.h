#pragma once
// Where kvscan's output goes: text for people, or one JSON document.

#include "tools/kvscan/json.h"

#include <windows.h>

#include <string>

/// \brief The program's two streams.
///
/// Both carry UTF-8 (a console is switched to UTF-8 output).  In JSON mode
/// standard output holds exactly one document, the command's result or its
/// failure; in text mode results go to standard output and failures, as
/// "kvscan: <what>: <sentence> (<code>)", to standard error.
class COutput {
public:
    explicit COutput(bool bJson) noexcept;

    bool IsJson() const noexcept { return m_bJson; }
    /// One line of the text result.
    void Line(const std::string& text) const;
    /// One line of a failure report.
    void ErrorLine(const std::string& text) const;
    /// The JSON document.
    void Document(const CJson& document) const;

private:
    static void Write(DWORD dwStdHandle, const std::string& text);
    bool m_bJson;
};
