#pragma once
// kvscan.exe run as a process, its output captured.

#include "kvscan/json_value.h"
#include "kit/device_store.h"
#include "kit/registration.h"  // Regsvr32Beside

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

/// \brief What one run of kvscan.exe left behind.
struct KvscanRun {
    DWORD dwExitCode = static_cast<DWORD>(-1);
    std::string out;  // standard output, UTF-8, "\r\n" turned into "\n"
    std::string err;  // standard error, likewise
};

/// Runs "kvscan.exe <args>" (the copy beside the test program), each argument
/// quoted, and waits for it to end.
KvscanRun RunKvscan(const std::vector<std::wstring>& args);
/// RunKvscan, calling whileRunning with the process identifier once kvscan
/// has started (to work its windows), before waiting for its end.
KvscanRun RunKvscan(const std::vector<std::wstring>& args, const std::function<void(DWORD dwProcessId)>& whileRunning);

/// RunKvscan with input as its standard input (a file holding it).
KvscanRun RunKvscanWithInput(const std::vector<std::wstring>& args, const std::string& input);

/// RunKvscan with standard error on hStdError (an inheritable handle, the
/// test's console), which the result's err then leaves empty.
KvscanRun RunKvscanWithStdError(const std::vector<std::wstring>& args, HANDLE hStdError,
                                const std::function<void(DWORD dwProcessId)>& whileRunning);

/// The document of a --json run; fails the test when it is not valid JSON
/// or its envelope is wrong (no schema version, "ok" or the error's exit
/// code not the process's).
JsonValue Json(const KvscanRun& run);

/// The whole content of a file kvscan wrote; empty when it cannot be read.
std::string ReadFileBytes(const std::wstring& path);

/// The exit code and both outputs of a run, for a failure message.
std::string Describe(const KvscanRun& run);

/// \brief kvscan.exe runs on the private store, with the library and a driver
/// registered through regsvr32 for the whole suite, as an installation has
/// them.  The driver is the sample one; a suite of another driver's names
/// its own in SetUpTestSuite and TearDownTestSuite through Register and
/// Unregister.
class KvscanProcessTest : public DeviceStoreTest {
protected:
    static void SetUpTestSuite() { Register(L"kvsample.dll"); }
    static void TearDownTestSuite() { Unregister(L"kvsample.dll"); }
    /// Registers kvdevmgr.dll, then the driver DLL beside the test program.
    static void Register(const wchar_t* pszDriverDll);
    /// Unregisters the driver DLL, then kvdevmgr.dll.
    static void Unregister(const wchar_t* pszDriverDll);
};

}  // namespace kvtest
