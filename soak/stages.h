#pragma once
// The soak's stages as they run inside a child process.  Each reports on
// its standard output, one line per event (fields separated by tabs):
//   seed N | store N calls status unterminated written wrong listed drivers
//   finding CONTEXT TEXT | row FIGURE COUNT FAULTS DETAIL | alive CALLS | end

#include <windows.h>

#include <string>

namespace kvsoak {

/// Private memory committed in the process: the sum of its committed private regions.
size_t CommittedBytes();
/// Handles the process holds, from the system's handle table (Wine answers
/// GetProcessHandleCount with 0); 0 when it cannot be read.
DWORD HandleCount();

/// The stores of seeds uFirst .. uFirst+cStores-1, each written to the
/// device class store and given to every operation with every argument;
/// bDescribe adds the keys of each store to the report.
int RunStores(unsigned uFirst, unsigned cStores, bool bDescribe);

/// cCalls calls of one operation on one manager object, and what they leave
/// behind: task allocations, registry keys, handles, committed memory,
/// driver objects.  The store is the one WriteLeakStore wrote.
int RunLeakLoop(size_t iOperation, unsigned cCalls);

/// \brief How the threads stage runs.
struct ThreadOptions {
    unsigned cSeconds = 600;
    unsigned cThreads = 16;
    unsigned cCallBoundMs = 60000;  // a call longer than this is a deadlock
    unsigned uSeed = 1;
};

/// cThreads threads on every operation, directly in the multithreaded
/// apartment and through proxies to objects of single-threaded apartments,
/// while a writer rewrites and deletes instance keys, the class key and the
/// settings key.
int RunThreads(const ThreadOptions& options);

}  // namespace kvsoak
