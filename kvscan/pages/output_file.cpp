/*
 * Appends bytes to a file or pipe in pieces and keeps count of them. The first Write creates the
 * file, and the destructor deletes it unless m_bKeep was set before. m_ullSize is both the size
 * and the place of the next append, so WriteAt and Truncate leave the file pointer there.
 */
#include "kvscan/pages/output_file.h"

#include "base/status.h"

#include <algorithm>

HRESULT WriteAll(HANDLE h, const void* pv, size_t cb, ULONGLONG* pullSize)
{
    const BYTE* pby = static_cast<const BYTE*>(pv);
    while (cb != 0) {
        DWORD cbDone = 0;
        KV_RETURN_HR_IF(!::WriteFile(h, pby, static_cast<DWORD>(std::min<size_t>(cb, 1u << 20)), &cbDone, nullptr),
                        HResultFromLastError());
        // A write that succeeds with no bytes would otherwise loop for ever.
        KV_RETURN_HR_IF(cbDone == 0, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
        pby += cbDone;
        cb -= cbDone;
        *pullSize += cbDone;
    }
    return S_OK;
}

COutputFile::~COutputFile()
{
    // The handle was opened without delete sharing, so it is closed before the path is deleted.
    if (m_hFile && !m_bKeep) {
        m_hFile.reset();
        ::DeleteFileW(m_path.c_str());
    }
}

HRESULT COutputFile::Write(const void* pv, size_t cb)
{
    if (!m_hFile) {
        m_hFile.reset(::CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        KV_RETURN_HR_IF(!m_hFile, HResultFromLastError());
    }
    return WriteAll(m_hFile.get(), pv, cb, &m_ullSize);
}

HRESULT COutputFile::WriteAt(ULONGLONG ullAt, const void* pv, size_t cb)
{
    if (!m_hFile) KV_RETURN_IF_FAILED(Write(nullptr, 0));
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(ullAt);
    KV_RETURN_HR_IF(!::SetFilePointerEx(m_hFile.get(), at, nullptr, FILE_BEGIN), HResultFromLastError());
    ULONGLONG ullWritten = 0;
    const HRESULT hr = WriteAll(m_hFile.get(), pv, cb, &ullWritten);
    // From 100 bytes, 4 bytes at 10 leave the size at 100, while 4 at 200 make it 204.
    m_ullSize = std::max(m_ullSize, ullAt + ullWritten);
    at.QuadPart = static_cast<LONGLONG>(m_ullSize);
    KV_RETURN_HR_IF(!::SetFilePointerEx(m_hFile.get(), at, nullptr, FILE_BEGIN) && SUCCEEDED(hr),
                    HResultFromLastError());
    return hr;
}

HRESULT COutputFile::Truncate(ULONGLONG ullSize)
{
    if (!m_hFile) return S_OK;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(ullSize);
    KV_RETURN_HR_IF(!::SetFilePointerEx(m_hFile.get(), at, nullptr, FILE_BEGIN), HResultFromLastError());
    // The file is cut at the file pointer, hence the seek first.
    KV_RETURN_HR_IF(!::SetEndOfFile(m_hFile.get()), HResultFromLastError());
    m_ullSize = ullSize;
    return S_OK;
}

// A Write after this would open the path again and empty the file.
HRESULT COutputFile::Keep()
{
    m_bKeep = true;
    m_hFile.reset();
    return S_OK;
}
