/*
 * Starts a copy of this program, or a sibling program, as a child process and relays its output to
 * the caller line by line. RunChild points the child's standard output and error at a temporary
 * file, polls that file while the child lives, and deletes it before returning. Emit and
 * CountCrashes are the child's half: lines go out unbuffered, and an unhandled exception becomes
 * one last line and an exit code. Output that stops for too long ends the child, so quiet work has
 * to emit something now and then.
 */
#include "soak/child.h"

#include "base/unique_any.h"
#include "kit/library.h"
#include "kit/process.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace kvsoak {

namespace {

std::wstring ThisProgram()
{
    // The returned count leaves out the terminator, so it is the string's length; a failed call
    // returns 0 and gives an empty string.
    std::vector<wchar_t> path(32768);
    const DWORD cch = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::wstring(path.data(), cch);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRecord = pInfo ? pInfo->ExceptionRecord : nullptr;
    const DWORD dwCode = pRecord ? pRecord->ExceptionCode : 0;
    // Where: the module and the offset in it.
    void* pvAddress = pRecord ? pRecord->ExceptionAddress : nullptr;
    // Stays null when the address lies in no module. The line then shows "?" and the offset from
    // zero, which is the address itself.
    HMODULE hModule = nullptr;
    char szModule[MAX_PATH] = "?";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(pvAddress), &hModule)) {
        char szPath[MAX_PATH] = "";
        ::GetModuleFileNameA(hModule, szPath, MAX_PATH);
        const char* pszName = std::strrchr(szPath, '\\');
        std::snprintf(szModule, sizeof(szModule), "%s", pszName ? pszName + 1 : szPath);
    }
    // For an access violation the second parameter is the address that was touched; exceptions
    // with fewer than two parameters report 0.
    const ULONG_PTR uAccess = pRecord && pRecord->NumberParameters >= 2 ? pRecord->ExceptionInformation[1] : 0;
    Emit("crash\t0x%08lX at %s+0x%lX (thread %lu, address 0x%lX)", static_cast<unsigned long>(dwCode), szModule,
         static_cast<unsigned long>(static_cast<BYTE*>(pvAddress) - reinterpret_cast<BYTE*>(hModule)),
         ::GetCurrentThreadId(), static_cast<unsigned long>(uAccess));
    ::TerminateProcess(::GetCurrentProcess(), dwCode ? dwCode : 1);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

DWORD RunChild(const std::wstring& arguments, DWORD dwSilenceMs, const std::function<void(const std::string&)>& onLine,
               const wchar_t* pszSibling)
{
    wchar_t wszDir[MAX_PATH + 1], wszFile[MAX_PATH + 1];
    const DWORD cchDir = ::GetTempPathW(MAX_PATH + 1, wszDir);
    if (cchDir == 0 || cchDir > MAX_PATH || ::GetTempFileNameW(wszDir, L"kvs", 0, wszFile) == 0) {
        std::fprintf(stderr, "soak: no file for the child's output (%lu)\n", ::GetLastError());
        return kNotStarted;
    }
    // Makes the write handle inheritable. The read handle below gets no such attributes and stays
    // with the parent.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    unique_hfile out, in;
    out.reset(::CreateFileW(wszFile, GENERIC_WRITE, dwShare, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out)
        in.reset(::CreateFileW(wszFile, GENERIC_READ, dwShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in) {
        std::fprintf(stderr, "soak: cannot open the child's output file (%lu)\n", ::GetLastError());
        out.reset();
        ::DeleteFileW(wszFile);
        return kNotStarted;
    }
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out.get();
    si.hStdError = out.get();
    const std::wstring program = pszSibling ? kvtest::BesideExe(pszSibling) : ThisProgram();
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION pi = {};
    const BOOL bStarted = kvtest::StartProcess(commandLine, TRUE, si, pi);
    // Taken before out.reset(), because closing a handle may overwrite the last error.
    const DWORD dwError = ::GetLastError();
    out.reset();
    if (!bStarted) {
        std::fprintf(stderr, "soak: cannot start a child (%lu)\n", dwError);
        in.reset();
        ::DeleteFileW(wszFile);
        return kNotStarted;
    }
    const unique_handle process(pi.hProcess), thread(pi.hThread);

    std::string pending;
    auto drain = [&] {
        char buf[65536];
        DWORD cb = 0;
        bool bAny = false;
        while (::ReadFile(in.get(), buf, sizeof(buf), &cb, nullptr) && cb > 0) {
            bAny = true;
            pending.append(buf, cb);
            size_t nl;
            // Hands over complete lines and keeps the rest for the next read: "ab\ncd" delivers
            // "ab" and leaves "cd" pending.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending.erase(0, nl + 1);
                onLine(line);
            }
        }
        return bAny;
    };
    DWORD dwLast = ::GetTickCount();
    DWORD dwExit = 0;
    for (;;) {
        // The end is noted before the drain, so whatever the child wrote before it ended is still
        // read before the loop is left.
        const bool bEnded = ::WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0;
        if (drain()) dwLast = ::GetTickCount();
        if (bEnded) {
            drain();
            ::GetExitCodeProcess(pi.hProcess, &dwExit);
            break;
        }
        // The unsigned difference stays right when the tick count wraps to zero.
        if (::GetTickCount() - dwLast > dwSilenceMs) {
            ::TerminateProcess(pi.hProcess, kKilledByWatchdog);
            ::WaitForSingleObject(pi.hProcess, 10000);
            drain();
            dwExit = kKilledByWatchdog;
            break;
        }
    }
    // A child that was killed or crashed can leave a last line without its newline.
    if (!pending.empty()) onLine(pending);
    in.reset();
    ::DeleteFileW(wszFile);
    return dwExit;
}

void Emit(const char* pszFormat, ...)
{
    static std::mutex s_lock;
    char sz[4096];
    va_list args;
    va_start(args, pszFormat);
    int cch = std::vsnprintf(sz, sizeof(sz) - 1, pszFormat, args);
    va_end(args);
    if (cch < 0) return;
    // vsnprintf returns the length it wanted, not what it stored. For 5000 wanted characters, 4094
    // are kept and the newline replaces the terminator at index 4094.
    if (cch > static_cast<int>(sizeof(sz)) - 2) cch = static_cast<int>(sizeof(sz)) - 2;
    sz[cch++] = '\n';
    // One write under the lock keeps lines from different threads whole.
    std::lock_guard<std::mutex> guard(s_lock);
    DWORD cbWritten = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), sz, static_cast<DWORD>(cch), &cbWritten, nullptr);
}

void CountCrashes()
{
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(OnCrash);
}

}  // namespace kvsoak
