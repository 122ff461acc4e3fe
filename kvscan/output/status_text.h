#pragma once
// Statuses as people read them: one table for every code kvscan reports.

#include <windows.h>

#include <string>

/// \brief What kvscan says about one status.
struct STATUS_TEXT {
    const char* pszName;     // "KVSCN_E_NO_DEVICE"; null for a code the table does not know
    std::string sentence;    // "no scanner is present"
};

/// The sentence for hr, from the table or, for other codes, from the system.
STATUS_TEXT DescribeStatus(HRESULT hr);

/// "no scanner is present (0x80040001)".
std::string StatusSentence(HRESULT hr);

/// The description of the error info the last failed call left on this
/// thread (GetErrorInfo, which takes it away), fingerprints shown as people
/// compare them; empty when there is none.
std::string TakeErrorDescription();

/// "0x80040001".
std::string StatusCode(HRESULT hr);

/// Process exit codes.
enum KVSCAN_EXIT : int {
    KVSCAN_EXIT_SUCCESS = 0,
    KVSCAN_EXIT_NO_DEVICE = 1,  // no such device, or not present
    KVSCAN_EXIT_USAGE = 2,      // wrong arguments; nothing was done
    KVSCAN_EXIT_FAILURE = 3,    // any other failure
};

/// The exit code a failed status ends the program with.
int ExitCodeOf(HRESULT hr);
