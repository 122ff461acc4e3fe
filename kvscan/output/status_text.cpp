#include "kvscan/output/status_text.h"

#include "drivers/escl/kvescl.h"
#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"
#include "kvscan/output/text.h"

#include <oleauto.h>
#include <wincodec.h>

#include <cstdio>

namespace {

const struct {
    HRESULT hr;
    const char* pszName;
    const char* pszSentence;
} kStatuses[] = {
    {S_OK, "S_OK", "success"},
    {S_FALSE, "S_FALSE", "succeeded with nothing to report"},
    {KVSCN_S_SUBSTITUTE, "KVSCN_S_SUBSTITUTE", "the stored value is missing; a substitute was given"},
    {KVSCN_E_NO_DEVICE, "KVSCN_E_NO_DEVICE", "no scanner is present"},
    {KVSCN_E_NOT_PRESENT, "KVSCN_E_NOT_PRESENT", "the scanner is installed but not present"},
    {KVSCN_E_DRIVER_UNAVAILABLE, "KVSCN_E_DRIVER_UNAVAILABLE", "the scanner's driver could not be created"},
    {KVSCN_E_DRIVER_NO_ANSWER, "KVSCN_E_DRIVER_NO_ANSWER",
     "the scanner's driver did not answer (open, lock or capabilities failed)"},
    {KVSCN_E_STORE_UNAVAILABLE, "KVSCN_E_STORE_UNAVAILABLE", "the imaging device class key cannot be opened"},
    {KVSCN_E_NO_DEVICE_KEY, "KVSCN_E_NO_DEVICE_KEY", "there is no device of that index"},
    {KVSCN_E_NO_DEVICE_DATA, "KVSCN_E_NO_DEVICE_DATA", "the device has no DeviceData key"},
    {KVSCN_E_DATA_INCOMPLETE, "KVSCN_E_DATA_INCOMPLETE", "a value the device needs is missing or malformed"},
    {KVSCN_E_CATEGORY_UNAVAILABLE, "KVSCN_E_CATEGORY_UNAVAILABLE", "the scanner-driver category cannot be listed"},
    {KVSCN_E_NEEDS_STORE, "KVSCN_E_NEEDS_STORE",
     "the operation needs the device class store, and the library is probing drivers instead"},
    {E_NOTIMPL, "E_NOTIMPL", "the operation is not available in this version of the library"},
    {E_INVALIDARG, "E_INVALIDARG", "an argument was refused"},
    {E_POINTER, "E_POINTER", "a required pointer was missing"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
    {E_FAIL, "E_FAIL", "the operation failed"},
    {E_UNEXPECTED, "E_UNEXPECTED", "an unexpected failure"},
    {E_ACCESSDENIED, "E_ACCESSDENIED", "access is denied"},
    {E_HANDLE, "E_HANDLE", "the session is not one the driver handed out"},
    {E_NOINTERFACE, "E_NOINTERFACE", "the object does not offer the interface asked for"},
    {E_ABORT, "E_ABORT", "the operation was cancelled"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "the class is not registered"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE", "the DLL does not provide that class"},
    {CO_E_CLASSSTRING, "CO_E_CLASSSTRING", "the ProgID is not registered (is kvdevmgr.dll registered?)"},
    {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND", "the registered DLL was not found"},
    {CO_E_ERRORINDLL, "CO_E_ERRORINDLL", "the registered DLL could not be loaded"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "ERROR_FILE_NOT_FOUND", "the file or key was not found"},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "ERROR_PATH_NOT_FOUND", "the path was not found"},
    {HRESULT_FROM_WIN32(ERROR_TIMEOUT), "ERROR_TIMEOUT",
     "the scanner is locked by another session and the wait timed out"},
    {HRESULT_FROM_WIN32(ERROR_NOT_LOCKED), "ERROR_NOT_LOCKED", "the session does not hold the scanner's lock"},
    {HRESULT_FROM_WIN32(ERROR_NOT_READY), "ERROR_NOT_READY", "the scanner is not ready (no parameters or no scan)"},
    {HRESULT_FROM_WIN32(ERROR_BUSY), "ERROR_BUSY", "the scanner is busy scanning"},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "ERROR_DISK_FULL", "the disk is full"},
    {WINCODEC_ERR_COMPONENTNOTFOUND, "WINCODEC_ERR_COMPONENTNOTFOUND",
     "the imaging component has no encoder for that file format"},
    {WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT",
     "the file format cannot hold pixels of this kind"},
    {WINCODEC_ERR_UNSUPPORTEDOPERATION, "WINCODEC_ERR_UNSUPPORTEDOPERATION",
     "the imaging component cannot convert the pixels for this file format"},
    {WINCODEC_ERR_PALETTEUNAVAILABLE, "WINCODEC_ERR_PALETTEUNAVAILABLE",
     "the file format needs a palette the page does not have"},
    // The SANE network driver's statuses (kvsane.h), also kvscan's own for a daemon.
    {KVSANE_E_DAEMON_UNREACHABLE, "KVSANE_E_DAEMON_UNREACHABLE", "no SANE daemon answers there"},
    {HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND), "WSAHOST_NOT_FOUND", "no such host (the name does not resolve)"},
    {KVSANE_E_CONNECTION_LOST, "KVSANE_E_CONNECTION_LOST", "the daemon closed the connection or did not answer in time"},
    {KVSANE_E_PROTOCOL, "KVSANE_E_PROTOCOL", "the daemon sent what the SANE protocol does not allow"},
    {KVSANE_E_ACCESS_DENIED, "KVSANE_E_ACCESS_DENIED", "the daemon refused access (see kvscan login)"},
    {KVSANE_E_UNKNOWN_DEVICE, "KVSANE_E_UNKNOWN_DEVICE", "the daemon has no such device"},
    {KVSANE_E_DEVICE_BUSY, "KVSANE_E_DEVICE_BUSY", "the device is in use by another client of the daemon"},
    {KVSANE_E_OPTION_REFUSED, "KVSANE_E_OPTION_REFUSED", "the daemon refused a scan setting"},
    {KVSANE_E_FRAME_UNSUPPORTED, "KVSANE_E_FRAME_UNSUPPORTED",
     "the device sends its page in a form the driver does not hand out (three frames, or another depth)"},
    {KVSANE_E_NOT_OFFERED, "KVSANE_E_NOT_OFFERED", "the device does not offer a setting the scan needs"},
    {KVSANE_E_NOT_SANE, "KVSANE_E_NOT_SANE",
     "the server is not a SANE daemon; it answered like another kind of server, an HTTP server perhaps: for an eSCL "
     "scanner use kvscan add URL"},
    // SANE's own statuses, as the daemon answered them.
    {KVSANE_E_SANE(1), "KVSANE_E_SANE(1)", "the device does not support the operation"},
    {KVSANE_E_SANE(2), "KVSANE_E_SANE(2)", "the operation was cancelled on the daemon"},
    {KVSANE_E_SANE(4), "KVSANE_E_SANE(4)", "the daemon found a value invalid"},
    {KVSANE_E_SANE(6), "KVSANE_E_SANE(6)", "the paper is jammed"},
    {KVSANE_E_SANE(7), "KVSANE_E_SANE(7)", "the document feeder is out of documents"},
    {KVSANE_E_SANE(8), "KVSANE_E_SANE(8)", "the scanner cover is open"},
    {KVSANE_E_SANE(9), "KVSANE_E_SANE(9)", "the device reported an input/output error"},
    {KVSANE_E_SANE(10), "KVSANE_E_SANE(10)", "the daemon ran out of memory"},
    // The eSCL driver's statuses (kvescl.h); its "no documents" is SANE's, above.
    {KVESCL_E_UNREACHABLE, "KVESCL_E_UNREACHABLE", "no scanner answers at that address"},
    {KVESCL_E_CONNECTION_LOST, "KVESCL_E_CONNECTION_LOST", "the scanner broke the connection or did not answer in time"},
    {KVESCL_E_PROTOCOL, "KVESCL_E_PROTOCOL", "the scanner sent what eSCL does not allow (XML, an image, sizes)"},
    {KVESCL_E_HTTP_STATUS, "KVESCL_E_HTTP_STATUS", "the scanner answered an unexpected HTTP status (is the path right?)"},
    {KVESCL_E_DEVICE_BUSY, "KVESCL_E_DEVICE_BUSY", "the scanner stayed busy"},
    {KVESCL_E_SETTINGS_REFUSED, "KVESCL_E_SETTINGS_REFUSED", "the scanner refused the scan settings"},
    {KVESCL_E_NOT_OFFERED, "KVESCL_E_NOT_OFFERED", "the scanner does not offer a setting the scan needs"},
    {KVESCL_E_REDIRECT, "KVESCL_E_REDIRECT", "the scanner redirected to another address, which is not followed"},
    {KVESCL_E_CERTIFICATE_CHANGED, "KVESCL_E_CERTIFICATE_CHANGED",
     "the scanner offers another certificate than the one kept (kvscan add URL again keeps the new one)"},
    {KVESCL_E_CERTIFICATE_UNKNOWN, "KVESCL_E_CERTIFICATE_UNKNOWN",
     "no certificate is kept for the scanner (kvscan add URL keeps it)"},
    {KVESCL_E_JOB_GONE, "KVESCL_E_JOB_GONE", "the scanner no longer knows the scan job"},
    {KVESCL_E_DEVICE_STOPPED, "KVESCL_E_DEVICE_STOPPED", "the scanner stopped before the feeder was empty"},
};

// Whether hr is KVSANE_E_SANE(n) for some SANE status n.
bool IsSaneStatus(HRESULT hr) { return (static_cast<DWORD>(hr) & 0xFFFFFF80u) == static_cast<DWORD>(KVSANE_E_SANE(0)); }

}  // namespace

STATUS_TEXT DescribeStatus(HRESULT hr)
{
    for (const auto& s : kStatuses)
        if (s.hr == hr) return {s.pszName, s.pszSentence};
    // The other SANE statuses: the system has no text for them.
    if (IsSaneStatus(hr))
        return {nullptr, "the daemon answered SANE failure status " + std::to_string(static_cast<DWORD>(hr) & 0x7F)};
    // The system's own text for everything else, in its words.
    wchar_t* pszMessage = nullptr;
    const DWORD cch = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                                       reinterpret_cast<LPWSTR>(&pszMessage), 0, nullptr);
    std::string sentence = cch ? Utf8(pszMessage) : std::string();
    ::LocalFree(pszMessage);
    while (!sentence.empty() && (sentence.back() == '\n' || sentence.back() == '\r' || sentence.back() == ' ' ||
                                 sentence.back() == '.'))
        sentence.pop_back();
    if (sentence.empty()) sentence = SUCCEEDED(hr) ? "succeeded" : "an unknown failure";
    return {nullptr, sentence};
}

std::string StatusCode(HRESULT hr)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%08lX", static_cast<unsigned long>(hr));
    return sz;
}

std::string StatusSentence(HRESULT hr) { return DescribeStatus(hr).sentence + " (" + StatusCode(hr) + ")"; }

int ExitCodeOf(HRESULT hr)
{
    if (SUCCEEDED(hr)) return KVSCAN_EXIT_SUCCESS;
    if (hr == KVSCN_E_NO_DEVICE || hr == KVSCN_E_NOT_PRESENT || hr == KVSCN_E_NO_DEVICE_KEY ||
        hr == KVSANE_E_UNKNOWN_DEVICE)
        return KVSCAN_EXIT_NO_DEVICE;
    return KVSCAN_EXIT_FAILURE;
}

std::string TakeErrorDescription()
{
    IErrorInfo* pInfo = nullptr;
    if (::GetErrorInfo(0, &pInfo) != S_OK || pInfo == nullptr) return {};
    BSTR bstr = nullptr;
    std::string text;
    if (SUCCEEDED(pInfo->GetDescription(&bstr)) && bstr) text = Utf8(std::wstring(bstr, ::SysStringLen(bstr)));
    ::SysFreeString(bstr);
    pInfo->Release();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return WithFingerprintsShown(text);
}
