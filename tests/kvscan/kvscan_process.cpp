/*
 * Runs kvscan.exe with its standard handles on temporary files and returns its exit code and
 * output as strings. The public RunKvscan variants all lead to Run, which creates the files,
 * starts the process, lets a callback act while it runs, waits, and then reads the files back and
 * deletes them. Json parses the captured output and checks it against the exit code. Problems are
 * recorded as GoogleTest failures and do not stop the caller, so a result comes back even from a
 * failed run.
 */
#include "kvscan/kvscan_process.h"

#include "base/unique_any.h"

#include "kit/library.h"
#include "kit/process.h"

#include <gtest/gtest.h>

namespace kvtest {

namespace {

// Output goes to files, not pipes: a process the COM runtime starts on
// kvscan's behalf could inherit a pipe and keep it open after kvscan ends.
HANDLE CreateCaptureFile(const std::wstring& path)
{
    // TRUE makes the handle inheritable, without which the child could not use it as a standard
    // handle.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

// An inherited handle shares its file position with this one, so after the child has written, the
// position is at the end and must be moved back first.
std::string ReadBack(HANDLE h)
{
    std::string text;
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD cb = 0;
    while (::ReadFile(h, buf, sizeof(buf), &cb, nullptr) && cb) text.append(buf, cb);
    std::string out;
    // Drops a carriage return only directly before a line feed: "a\r\nb\r" becomes "a\nb\r".
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

std::wstring Quoted(const std::wstring& arg)
{
    // Command-line quoting as CommandLineToArgvW undoes it.
    std::wstring out = L"\"";
    // Backslashes are counted and held back, because how many to write depends on what follows
    // them.
    size_t cBackslashes = 0;
    for (const wchar_t ch : arg) {
        if (ch == L'\\') {
            ++cBackslashes;
            continue;
        }
        // Before a quote, the backslashes are doubled and one more escapes the quote: one
        // backslash and a quote become three and a quote. Before other characters they stay as
        // they are.
        out.append(ch == L'"' ? cBackslashes * 2 + 1 : cBackslashes, L'\\');
        cBackslashes = 0;
        out += ch;
    }
    out.append(cBackslashes * 2, L'\\');
    return out + L"\"";
}

// Runs kvscan with pInput (when not null) on its standard input and
// standard error on hStdError (when not null).
KvscanRun Run(const std::vector<std::wstring>& args, const std::string* pInput, HANDLE hStdError,
              const std::function<void(DWORD dwProcessId)>& whileRunning)
{
    KvscanRun run;
    wchar_t szTemp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, szTemp);
    // The process identifier keeps test programs running side by side apart. Runs within one
    // process reuse the same names, so they must not overlap.
    const std::wstring base = std::wstring(szTemp) + L"kvscan_test_" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE hOut = CreateCaptureFile(base + L".out");
    const HANDLE hErr = CreateCaptureFile(base + L".err");
    const HANDLE hIn = pInput ? CreateCaptureFile(base + L".in") : nullptr;
    // hIn is null when there is no input, which is not a failure; only INVALID_HANDLE_VALUE is.
    if (hOut == INVALID_HANDLE_VALUE || hErr == INVALID_HANDLE_VALUE || hIn == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "capture files could not be created";
        for (HANDLE h : {hOut, hErr, hIn})
            if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        return run;
    }
    // The input is written in full before the start and the position moved back, or the child
    // would begin at the end of the file and read nothing.
    if (pInput) {
        DWORD cb = 0;
        EXPECT_TRUE(::WriteFile(hIn, pInput->data(), static_cast<DWORD>(pInput->size()), &cb, nullptr));
        ::SetFilePointer(hIn, 0, nullptr, FILE_BEGIN);
    }
    std::wstring cmd = Quoted(BesideExe(L"kvscan.exe"));
    for (const std::wstring& arg : args) cmd += L" " + Quoted(arg);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hIn;
    si.hStdOutput = hOut;
    si.hStdError = hStdError ? hStdError : hErr;
    PROCESS_INFORMATION pi{};
    if (kvtest::StartProcess(cmd, TRUE, si, pi)) {
        // Called on this thread, so the two minutes allowed below begin only once it has returned.
        whileRunning(pi.dwProcessId);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 120000)) << "kvscan did not end";
        ::GetExitCodeProcess(pi.hProcess, &run.dwExitCode);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    } else {
        ADD_FAILURE() << "kvscan.exe did not start: " << ::GetLastError();
    }
    run.out = ReadBack(hOut);
    run.err = ReadBack(hErr);
    ::CloseHandle(hOut);
    ::CloseHandle(hErr);
    ::DeleteFileW((base + L".out").c_str());
    ::DeleteFileW((base + L".err").c_str());
    if (hIn) {
        ::CloseHandle(hIn);
        ::DeleteFileW((base + L".in").c_str());
    }
    return run;
}

}  // namespace

KvscanRun RunKvscan(const std::vector<std::wstring>& args) { return RunKvscan(args, [](DWORD) {}); }

KvscanRun RunKvscan(const std::vector<std::wstring>& args, const std::function<void(DWORD dwProcessId)>& whileRunning)
{
    return Run(args, nullptr, nullptr, whileRunning);
}

KvscanRun RunKvscanWithInput(const std::vector<std::wstring>& args, const std::string& input)
{
    return Run(args, &input, nullptr, [](DWORD) {});
}

KvscanRun RunKvscanWithStdError(const std::vector<std::wstring>& args, HANDLE hStdError,
                                const std::function<void(DWORD dwProcessId)>& whileRunning)
{
    return Run(args, nullptr, hStdError, whileRunning);
}

JsonValue Json(const KvscanRun& run)
{
    // The checks below continue even when parsing fails, because a missing member reads as Null,
    // with number 0 and b false. A document without "version" therefore fails the comparison with
    // 1.
    JsonValue value;
    std::string error;
    EXPECT_TRUE(ParseJson(run.out, &value, &error)) << error << "\n" << run.out;
    EXPECT_EQ(JsonValue::Object, value.kind) << run.out;
    EXPECT_EQ(1, value["version"].number) << "every document carries the schema version\n" << run.out;
    // "ok" must agree with a zero exit code, except in a document whose "chosen" is present and
    // false.
    if (!value.Has("chosen") || value["chosen"].b) {
        EXPECT_EQ(run.dwExitCode == 0, value["ok"].b) << run.out;
    }
    if (value.Has("ok") && !value["ok"].b) {
        // JSON numbers are held as double, so the exit code is converted for the comparison.
        EXPECT_EQ(static_cast<double>(run.dwExitCode), value["error"]["exitCode"].number) << run.out;
        EXPECT_EQ(JsonValue::Object, value["error"]["details"].kind) << run.out;
    }
    return value;
}

std::string ReadFileBytes(const std::wstring& path)
{
    std::string bytes;
    // Sharing is for reading only, so the open fails, and the result is empty, while another
    // handle has the file open for writing.
    const unique_hfile hFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                           nullptr));
    if (!hFile) return bytes;
    char buf[65536];
    DWORD cb = 0;
    while (::ReadFile(hFile.get(), buf, sizeof(buf), &cb, nullptr) && cb) bytes.append(buf, cb);
    return bytes;
}

std::string Describe(const KvscanRun& run)
{
    return "exit " + std::to_string(run.dwExitCode) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

void KvscanProcessTest::Register(const wchar_t* pszDriverDll)
{
    Regsvr32Beside(L"kvdevmgr.dll");
    Regsvr32Beside(pszDriverDll);
}

// Goes in the reverse order of Register, so the library is still registered while the driver is
// being removed.
void KvscanProcessTest::Unregister(const wchar_t* pszDriverDll)
{
    Regsvr32Beside(pszDriverDll, true);
    Regsvr32Beside(L"kvdevmgr.dll", true);
}

}  // namespace kvtest
