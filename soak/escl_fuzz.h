#pragma once
// The eSCL driver on a scanner that lies: a server on 127.0.0.1 (a free
// port, inside the child) answers every request of a session with the reply
// a good scanner would send, changed by the input's seed -- its XML, its
// HTTP framing, its image -- while the driver object (kvescl.dll, beside the
// program) opens, reads capabilities, scans and closes.

namespace kvsoak {

/// In a child: the inputs of seeds uFirst .. uFirst+cInputs-1.  Writes
/// "seed N" before each and "escl N calls faults opened pages" after it
/// (opened: 1 when the session opened; pages: those read to their end), a "finding"
/// line for each fault (bDescribe: also the changes made), and "end".
int RunEsclFuzz(unsigned uFirst, unsigned cInputs, bool bDescribe);

/// In a child: the inputs of seeds 1..cInputs, cRounds times over; the
/// handles and committed memory after the first round against after the
/// last, as a "row", then "end".
int RunEsclLeak(unsigned cInputs, unsigned cRounds);

}  // namespace kvsoak
