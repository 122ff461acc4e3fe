#pragma once
// A scripted SANE daemon for the protocol and session tests: replies laid
// down as bytes, handed out a few at a time, one script per connection.

#include "drivers/sane_network/kvsane.h"
#include "protocols/sane/sane_types.h"
#include "protocols/sane/transport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

using sane::IConnector;
using sane::ITransport;

class CBytes {
public:
    CBytes& Word(uint32_t dw)
    {
        for (int i = 3; i >= 0; --i) m_data.push_back(static_cast<BYTE>(dw >> (8 * i)));
        return *this;
    }
    CBytes& String(const std::string& text)
    {
        Word(static_cast<uint32_t>(text.size() + 1));
        m_data.insert(m_data.end(), text.begin(), text.end());
        m_data.push_back(0);
        return *this;
    }
    CBytes& Raw(const std::string& bytes)
    {
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    CBytes& Append(const CBytes& more)
    {
        m_data.insert(m_data.end(), more.m_data.begin(), more.m_data.end());
        return *this;
    }
    const std::vector<BYTE>& Data() const { return m_data; }

private:
    std::vector<BYTE> m_data;
};

// How often part occurs in data from its byte ichStart on (what a client
// sent after some point: the requests of one kind).
inline size_t CountAfter(const std::vector<BYTE>& data, size_t ichStart, const CBytes& part)
{
    size_t c = 0;
    const auto& p = part.Data();
    for (auto it = data.begin() + static_cast<std::ptrdiff_t>(std::min(ichStart, data.size()));
         (it = std::search(it, data.end(), p.begin(), p.end())) != data.end(); ++it)
        ++c;
    return c;
}

// Hands out its script a few bytes at a time, then reports the end of the
// stream; keeps what the client sent.
class CScriptTransport final : public ITransport {
public:
    CScriptTransport(std::vector<BYTE> script, std::vector<BYTE>* pSent, size_t* pcbGiven = nullptr)
        : m_script(std::move(script)), m_pSent(pSent), m_pcbGiven(pcbGiven)
    {
    }
    HRESULT Send(const void* pv, size_t cb) noexcept override
    {
        const BYTE* p = static_cast<const BYTE*>(pv);
        m_pSent->insert(m_pSent->end(), p, p + cb);
        return S_OK;
    }
    HRESULT Receive(void* pv, size_t cb, size_t* pcbGot) noexcept override
    {
        const size_t cbGive = std::min({cb, m_script.size() - m_ich, size_t{3}});
        memcpy(pv, m_script.data() + m_ich, cbGive);
        m_ich += cbGive;
        if (m_pcbGiven) *m_pcbGiven += cbGive;
        *pcbGot = cbGive;
        return cbGive == 0 ? S_FALSE : S_OK;
    }

private:
    std::vector<BYTE> m_script;
    size_t m_ich = 0;
    std::vector<BYTE>* m_pSent;
    size_t* m_pcbGiven;
};

// Each connection gets the next script.
class CScriptConnector final : public IConnector {
public:
    void Add(const CBytes& script) { m_scripts.push_back(script.Data()); }
    HRESULT Connect(const std::string&, unsigned short, sane::CHANNEL, std::unique_ptr<ITransport>* pp) noexcept override
    {
        if (m_scripts.empty()) return KVSANE_E_DAEMON_UNREACHABLE;
        pp->reset(new CScriptTransport(m_scripts.front(), &m_sent, &m_cbGiven));
        m_scripts.pop_front();
        return S_OK;
    }
    std::vector<BYTE> m_sent;
    size_t m_cbGiven = 0;  // bytes of every script handed to the client

private:
    std::deque<std::vector<BYTE>> m_scripts;
};

// ---------------------------------------------------------------------------
// The replies of a small scripted device
// ---------------------------------------------------------------------------

inline CBytes& Descriptor(CBytes& b, const char* pszName, int32_t type, int32_t unit, int32_t size, int32_t constraint)
{
    return b.Word(0).String(pszName).String(pszName).String("").Word(static_cast<uint32_t>(type)).Word(
        static_cast<uint32_t>(unit)).Word(static_cast<uint32_t>(size)).Word(sane::CAP_SOFT_SELECT | sane::CAP_SOFT_DETECT).Word(
        static_cast<uint32_t>(constraint));
}

// INIT, OPEN, and the start of cOptions descriptors: option 0, the count.
inline CBytes Opened(uint32_t cOptions)
{
    CBytes b;
    b.Word(sane::STATUS_GOOD).Word(0x01010003);  // INIT
    b.Word(sane::STATUS_GOOD).Word(1).Word(0);   // OPEN: handle 1
    b.Word(cOptions);
    Descriptor(b, "", sane::TYPE_INT, sane::UNIT_NONE, 4, sane::CONSTRAINT_NONE);
    return b;
}

// INIT, OPEN and the descriptors of a small grey and colour device
// (mode, depth, resolution; no scan area).
inline CBytes OpenedDevice()
{
    using namespace sane;
    CBytes b = Opened(4);
    Descriptor(b, "mode", TYPE_STRING, UNIT_NONE, 6, CONSTRAINT_STRING_LIST).Word(3).String("Gray").String("Color").Word(0);
    Descriptor(b, "depth", TYPE_INT, UNIT_BIT, 4, CONSTRAINT_WORD_LIST).Word(3).Word(2).Word(8).Word(16);
    Descriptor(b, "resolution", TYPE_INT, UNIT_DPI, 4, CONSTRAINT_RANGE).Word(0).Word(50).Word(600).Word(0);
    return b;
}

// CONTROL_OPTION's reply: the value taken as it was given.
inline CBytes& SetReply(CBytes& b, int32_t type, const std::string& value)
{
    b.Word(sane::STATUS_GOOD).Word(0).Word(static_cast<uint32_t>(type));
    if (type == sane::TYPE_STRING) return b.Word(6).Word(6).Raw(value + std::string(6 - value.size(), '\0')).Word(0);
    return b.Word(4).Word(1).Word(static_cast<uint32_t>(std::stoi(value))).Word(0);
}

// GET_PARAMETERS' reply.
inline CBytes& ParametersReply(CBytes& b, int32_t format, int32_t bytesPerLine, int32_t pixels, int32_t lines, int32_t depth,
                               bool bLastFrame = true)
{
    return b.Word(sane::STATUS_GOOD).Word(static_cast<uint32_t>(format)).Word(bLastFrame ? 1 : 0).Word(
        static_cast<uint32_t>(bytesPerLine)).Word(static_cast<uint32_t>(pixels)).Word(static_cast<uint32_t>(lines)).Word(
        static_cast<uint32_t>(depth));
}

// START's reply: the data port and the byte order.
inline CBytes& StartReply(CBytes& b, unsigned short port, uint32_t dwByteOrder = sane::kLittleEndian)
{
    return b.Word(sane::STATUS_GOOD).Word(port).Word(dwByteOrder).Word(0);
}

// Image data: one record of the bytes, then the end marker and a status.
inline CBytes DataThen(const std::string& data, BYTE bStatus)
{
    CBytes b;
    b.Word(static_cast<uint32_t>(data.size())).Raw(data).Word(sane::kEndOfData);
    return b.Raw(std::string(1, static_cast<char>(bStatus)));
}

}  // namespace kvtest
