#pragma once
// The places a writer puts its bytes: a file it creates and deletes unless
// kept, or standard output.

#include "base/unique_any.h"

#include <windows.h>

#include <string>

/// Writes cb bytes to h, in pieces a pipe takes; *pullSize counts them.
HRESULT WriteAll(HANDLE h, const void* pv, size_t cb, ULONGLONG* pullSize);

/// \brief An output file: created at the first write, deleted unless kept.
class COutputFile {
public:
    explicit COutputFile(std::wstring path) : m_path(std::move(path)) {}
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    HRESULT Write(const void* pv, size_t cb);
    HRESULT Write(const std::string& text) { return Write(text.data(), text.size()); }
    /// Writes cb bytes at ullAt, which may lie beyond the end (the file grows
    /// to hold them); later writes go on at the end again.
    HRESULT WriteAt(ULONGLONG ullAt, const void* pv, size_t cb);
    ULONGLONG Size() const { return m_ullSize; }
    /// Cuts the file back to ullSize bytes.
    HRESULT Truncate(ULONGLONG ullSize);
    /// Closes the file and keeps it.
    HRESULT Keep();
    /// From now on the file is kept whatever happens: a file that is whole
    /// after every page is left as it stands.
    void KeepAlways() { m_bKeep = true; }

private:
    std::wstring m_path;
    unique_hfile m_hFile;
    ULONGLONG m_ullSize = 0;
    bool m_bKeep = false;
};

/// \brief Standard output, written as it is: never created, never deleted.
class CStandardOutput {
public:
    HRESULT Write(const void* pv, size_t cb)
    {
        return WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), pv, cb, &m_ullSize);
    }
    HRESULT Write(const std::string& text) { return Write(text.data(), text.size()); }
    ULONGLONG Size() const { return m_ullSize; }

private:
    ULONGLONG m_ullSize = 0;
};
