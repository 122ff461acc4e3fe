#include "kvscan/output/json.h"

#include "kvscan/output/text.h"

CJson CJson::Bool(bool b)
{
    CJson v(KIND_BOOL);
    v.m_bValue = b;
    return v;
}

CJson CJson::Number(int64_t n)
{
    CJson v(KIND_NUMBER);
    v.m_nValue = n;
    return v;
}

CJson CJson::String(std::string text)
{
    CJson v(KIND_STRING);
    v.m_text = std::move(text);
    return v;
}

CJson& CJson::Add(std::string key, CJson value)
{
    m_members.emplace_back(std::move(key), std::move(value));
    return *this;
}

CJson& CJson::Push(CJson value)
{
    m_members.emplace_back(std::string(), std::move(value));
    return *this;
}

std::string CJson::Serialize() const
{
    std::string out;
    SerializeInto(&out);
    return out;
}

void CJson::SerializeInto(std::string* pOut) const
{
    switch (m_kind) {
    case KIND_NULL: *pOut += "null"; return;
    case KIND_BOOL: *pOut += m_bValue ? "true" : "false"; return;
    case KIND_NUMBER: *pOut += std::to_string(m_nValue); return;
    case KIND_STRING: *pOut += JsonString(m_text); return;
    case KIND_ARRAY:
    case KIND_OBJECT: break;
    }
    *pOut += m_kind == KIND_ARRAY ? '[' : '{';
    bool bFirst = true;
    for (const auto& [key, value] : m_members) {
        if (!bFirst) *pOut += ',';
        bFirst = false;
        if (m_kind == KIND_OBJECT) *pOut += JsonString(key) + ":";
        value.SerializeInto(pOut);
    }
    *pOut += m_kind == KIND_ARRAY ? ']' : '}';
}
