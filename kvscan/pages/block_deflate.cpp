/*
 * Compresses a byte stream in blocks on worker threads and hands the pieces to a sink in their
 * original order. Add fills a block and Submit queues it twice: in m_todo for the workers and in
 * m_order for the caller. Workers may finish in any order, but Pass hands on only from the head of
 * m_order, on the caller's thread, and joins the checksums there. Finish submits the partial
 * block, waits for the rest, writes the trailer and resets the stream state. m_lock guards m_todo,
 * m_bStop and a block's result until bDone is seen.
 */
#include "kvscan/pages/block_deflate.h"

#include "base/srw_lock.h"
#include "base/status.h"

#include <algorithm>
#include <system_error>

namespace {

constexpr size_t kDeflateBlock = 1024 * 1024;
constexpr unsigned kMaxDeflateWorkers = 4;

}  // namespace

CBlockDeflate::CBlockDeflate()
{
    ::InitializeSRWLock(&m_lock);
    ::InitializeConditionVariable(&m_cvWork);
    ::InitializeConditionVariable(&m_cvDone);
    // hardware_concurrency may return 0 when the count is unknown, which gives one worker. With 8
    // processors, 7 is cut to 4.
    const unsigned cProcessors = std::thread::hardware_concurrency();
    m_cWorkers = std::clamp<unsigned>(cProcessors > 1 ? cProcessors - 1 : 1, 1, kMaxDeflateWorkers);
}

CBlockDeflate::~CBlockDeflate()
{
    {
        // Set under the lock, so that a worker between its test of m_bStop and its sleep cannot
        // miss the wake that follows.
        CSrwExclusive hold(m_lock);
        m_bStop = true;
    }
    ::WakeAllConditionVariable(&m_cvWork);
    // Joined before the members go: a worker may still be compressing a block that m_order owns.
    // Blocks still queued are dropped.
    for (std::thread& t : m_workers) t.join();
}

HRESULT CBlockDeflate::Add(const BYTE* pby, size_t cb, const DEFLATE_SINK& sink)
{
    while (cb != 0) {
        if (!m_pFilling) {
            // Blocks handed on are used again, with the memory they have.
            if (m_spare.empty()) {
                m_pFilling = std::make_unique<BLOCK>();
                m_pFilling->in.reserve(kDeflateBlock);
            } else {
                m_pFilling = std::move(m_spare.back());
                m_spare.pop_back();
                // clear keeps the capacity. The old contents of out stay, as cbOut alone says how
                // much of it counts.
                m_pFilling->in.clear();
                m_pFilling->bDone = false;
            }
        }
        // A block holding 1,000,000 bytes takes at most 48,576 more.
        const size_t cbTake = std::min(cb, kDeflateBlock - m_pFilling->in.size());
        m_pFilling->in.insert(m_pFilling->in.end(), pby, pby + cbTake);
        pby += cbTake;
        cb -= cbTake;
        // Submit moves the block away and leaves m_pFilling null, so the next turn starts another
        // one.
        if (m_pFilling->in.size() == kDeflateBlock) KV_RETURN_IF_FAILED(Submit(sink));
    }
    return S_OK;
}

HRESULT CBlockDeflate::Finish(const DEFLATE_SINK& sink)
{
    if (m_pFilling && !m_pFilling->in.empty()) KV_RETURN_IF_FAILED(Submit(sink));
    // With 0 allowed to wait, this returns S_OK only once each block has been handed on.
    KV_RETURN_IF_FAILED(Pass(0, sink));
    // Only a stream without data gets here with no header written, since Pass writes it before the
    // first block.
    if (!m_bHeaderWritten) KV_RETURN_IF_FAILED(Header(sink));
    // An empty last block of fixed codes, then the Adler-32, most
    // significant byte first.
    const BYTE abEnd[] = {0x03, 0x00, BYTE(m_ulAdler >> 24), BYTE(m_ulAdler >> 16), BYTE(m_ulAdler >> 8),
                          BYTE(m_ulAdler)};
    // The next stream starts afresh, on the same workers.
    m_ulAdler = 1;
    m_bHeaderWritten = false;
    return sink(abEnd, sizeof(abEnd));
}

HRESULT CBlockDeflate::Header(const DEFLATE_SINK& sink)
{
    // Deflate with a 32 KiB window at the fastest level: what
    // deflateInit(Z_BEST_SPEED) writes.
    static const BYTE abHeader[] = {0x78, 0x01};
    m_bHeaderWritten = true;
    return sink(abHeader, sizeof(abHeader));
}

HRESULT CBlockDeflate::Submit(const DEFLATE_SINK& sink)
{
    // A worker more while blocks wait for one, up to m_cWorkers.
    if (m_workers.size() < m_cWorkers && m_workers.size() < m_order.size() + 1) {
        try {
            m_workers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // With at least one worker running, a failed start only costs speed. With none, nobody
            // would compress the block and Pass could wait forever.
            if (m_workers.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);  // no thread at all
        }
    }
    {
        CSrwExclusive hold(m_lock);
        // The raw pointer is taken before the move and stays valid, because moving the unique_ptr
        // does not move the BLOCK.
        m_todo.push_back(m_pFilling.get());
        m_order.push_back(std::move(m_pFilling));
    }
    ::WakeConditionVariable(&m_cvWork);
    // With 4 workers, 8 blocks may stay unfinished; a ninth makes the caller wait for the head.
    return Pass(m_cWorkers * 2, sink);
}

// Hands on the blocks done at the head of the order, waiting while more
// than cMaxWaiting are left.
HRESULT CBlockDeflate::Pass(size_t cMaxWaiting, const DEFLATE_SINK& sink)
{
    while (!m_order.empty()) {
        BLOCK* pHead = m_order.front().get();
        {
            CSrwExclusive hold(m_lock);
            // Tested again after each wake, which may be spurious or announce a block other than
            // the head.
            while (!pHead->bDone && m_order.size() > cMaxWaiting)
                ::SleepConditionVariableSRW(&m_cvDone, &m_lock, INFINITE, 0);
            if (!pHead->bDone) return S_OK;
        }
        // Once bDone has been seen under the lock, the worker no longer touches the block, so the
        // rest runs unlocked and the workers go on during the sink call.
        KV_RETURN_IF_FAILED(pHead->hr);
        if (!m_bHeaderWritten) KV_RETURN_IF_FAILED(Header(sink));
        if (pHead->cbOut) KV_RETURN_IF_FAILED(sink(pHead->out.data(), pHead->cbOut));
        // Joining needs the length of the uncompressed input and the blocks in stream order; the
        // result equals one Adler-32 over all the data.
        m_ulAdler = adler32_combine(m_ulAdler, pHead->ulAdler, static_cast<z_off_t>(pHead->in.size()));
        m_spare.push_back(std::move(m_order.front()));
        m_order.pop_front();
    }
    return S_OK;
}

void CBlockDeflate::Work()
{
    z_stream stream{};
    // The negative window size selects raw deflate, without a zlib header or checksum for each
    // block.
    const bool bReady = deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
        BLOCK* pBlock = nullptr;
        {
            CSrwExclusive hold(m_lock);
            while (!m_bStop && m_todo.empty()) ::SleepConditionVariableSRW(&m_cvWork, &m_lock, INFINITE, 0);
            if (m_bStop) break;
            pBlock = m_todo.front();
            m_todo.pop_front();
        }
        // A worker without a stream still takes blocks and marks them done with an error;
        // otherwise Pass would wait for them forever.
        const HRESULT hr = bReady ? Compress(&stream, pBlock) : E_OUTOFMEMORY;
        {
            CSrwExclusive hold(m_lock);
            pBlock->hr = hr;
            pBlock->bDone = true;
        }
        ::WakeConditionVariable(&m_cvDone);
    }
    if (bReady) deflateEnd(&stream);
}

HRESULT CBlockDeflate::Compress(z_stream* pStream, BLOCK* pBlock) noexcept
{
    try {
        pBlock->ulAdler = adler32(adler32(0, nullptr, 0), pBlock->in.data(), static_cast<uInt>(pBlock->in.size()));
        // Clears the history of the previous block, so that no match refers to data outside this
        // one.
        if (deflateReset(pStream) != Z_OK) return E_FAIL;
        const size_t cbBound = deflateBound(pStream, static_cast<uLong>(pBlock->in.size())) + 16;
        if (pBlock->out.size() < cbBound) pBlock->out.resize(cbBound);
        pStream->next_in = pBlock->in.data();
        pStream->avail_in = static_cast<uInt>(pBlock->in.size());
        size_t cbOut = 0;
        for (;;) {
            // Set on each turn, because resize may have moved the buffer.
            pStream->next_out = pBlock->out.data() + cbOut;
            pStream->avail_out = static_cast<uInt>(pBlock->out.size() - cbOut);
            if (deflate(pStream, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return E_FAIL;
            cbOut = pBlock->out.size() - pStream->avail_out;
            // A full buffer may mean that flushed output is still pending, so the loop ends only
            // with room left over.
            if (pStream->avail_in == 0 && pStream->avail_out != 0) break;
            pBlock->out.resize(pBlock->out.size() * 2);
        }
        pBlock->cbOut = cbOut;
        return S_OK;
    } catch (const std::bad_alloc&) {
        // The function is noexcept, so a failed resize must become a status here; escaping, it
        // would end the process.
        return E_OUTOFMEMORY;
    }
}
