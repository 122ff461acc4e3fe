#pragma once
// The WSD protocol library on lying device replies: each input is one of
// the replies a good device sends (its metadata, its configuration, a job,
// an image reply, a fault), changed by the input's seed -- bytes, cuts,
// repeats, XML nesting, multipart boundaries -- and read by the library's
// reader for it, which must answer a documented status within its bounds.

namespace kvsoak {

/// In a child: the inputs of seeds uFirst .. uFirst+cInputs-1.  Writes
/// "seed N" before each and "wsd N calls faults read" after it (read: 1
/// when the reader took the input), a "finding" line for each fault
/// (bDescribe: also the changes made), and "end".
int RunWsdFuzz(unsigned uFirst, unsigned cInputs, bool bDescribe);

}  // namespace kvsoak
