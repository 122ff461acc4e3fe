#pragma once
// zlib streams compressed on worker threads while the next lines are read.

#include <windows.h>

#include <zlib.h>

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

/// Where a compressor hands the pieces of its stream, in order.
using DEFLATE_SINK = std::function<HRESULT(const BYTE* pby, size_t cb)>;

/// \brief A zlib stream at zlib's fastest level, compressed on worker
/// threads while the next lines are read.
///
/// The data is cut into blocks of a mebibyte; each block is compressed on
/// its own (a raw deflate without a dictionary, ended by a sync flush, so
/// that it ends on a byte), and the blocks are joined in their order between
/// the zlib header and an empty last block with the Adler-32 of all the data:
/// one valid stream, which any inflater reads whole.  At most a few blocks
/// per worker wait; beyond that the caller waits.
class CBlockDeflate {
public:
    CBlockDeflate();
    ~CBlockDeflate();
    CBlockDeflate(const CBlockDeflate&) = delete;
    CBlockDeflate& operator=(const CBlockDeflate&) = delete;

    /// Takes cb bytes; hands each piece of the stream that is ready to sink.
    HRESULT Add(const BYTE* pby, size_t cb, const DEFLATE_SINK& sink);
    /// Ends the stream: every block, the last block and the checksum.  Add
    /// then begins another stream.
    HRESULT Finish(const DEFLATE_SINK& sink);

private:
    struct BLOCK {
        std::vector<BYTE> in;
        std::vector<BYTE> out;  // its first cbOut bytes
        size_t cbOut = 0;
        uLong ulAdler = 0;
        HRESULT hr = S_OK;
        bool bDone = false;
    };

    HRESULT Header(const DEFLATE_SINK& sink);
    HRESULT Submit(const DEFLATE_SINK& sink);
    HRESULT Pass(size_t cMaxWaiting, const DEFLATE_SINK& sink);
    void Work();
    static HRESULT Compress(z_stream* pStream, BLOCK* pBlock) noexcept;

    unsigned m_cWorkers = 1;
    std::vector<std::thread> m_workers;
    SRWLOCK m_lock;
    CONDITION_VARIABLE m_cvWork;  // a block to compress, or the end
    CONDITION_VARIABLE m_cvDone;  // a block compressed
    bool m_bStop = false;
    std::deque<BLOCK*> m_todo;                  // under m_lock
    std::deque<std::unique_ptr<BLOCK>> m_order;  // the caller's: every block submitted, not yet handed on
    std::unique_ptr<BLOCK> m_pFilling;
    std::vector<std::unique_ptr<BLOCK>> m_spare;
    uLong m_ulAdler = 1;  // of the blocks handed on
    bool m_bHeaderWritten = false;
};
