#pragma once
// The SANE protocol client on mutated daemon replies: a session recorded
// from a real daemon, each input that recording changed by its seed, played
// back through a scripted transport while the client runs the same session.

#include <string>

namespace kvsoak {

/// Runs the session against the daemon on 127.0.0.1:port (device test:0)
/// and writes the bytes every connection received to file; false (with a
/// message on standard error) when it cannot.
bool RecordSaneSession(unsigned short port, const std::wstring& file);

/// In a child: the inputs of seeds uFirst .. uFirst+cInputs-1 on the
/// recording in file.  Writes "seed N" before each and "input N calls
/// faults" after it, a "finding" line for each fault (bDescribe: also the
/// mutations), and "end".
int RunProtocolFuzz(const std::wstring& file, unsigned uFirst, unsigned cInputs, bool bDescribe);

}  // namespace kvsoak
