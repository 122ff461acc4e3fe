#pragma once
// A JSON document built in memory and written in one piece.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// \brief One JSON value: null, a boolean, a number, UTF-8 text, an array or
/// an object (whose members keep the order they were added in).
class CJson {
public:
    static CJson Null() { return CJson(KIND_NULL); }
    static CJson Bool(bool b);
    static CJson Number(int64_t n);
    static CJson String(std::string text);
    static CJson Array() { return CJson(KIND_ARRAY); }
    static CJson Object() { return CJson(KIND_OBJECT); }

    /// Adds a member to an object; returns the object.
    CJson& Add(std::string key, CJson value);
    /// Appends an element to an array; returns the array.
    CJson& Push(CJson value);

    /// The compact text of the value.
    std::string Serialize() const;

private:
    enum KIND { KIND_NULL, KIND_BOOL, KIND_NUMBER, KIND_STRING, KIND_ARRAY, KIND_OBJECT };
    explicit CJson(KIND kind) : m_kind(kind) {}
    void SerializeInto(std::string* pOut) const;

    KIND m_kind;
    bool m_bValue = false;
    int64_t m_nValue = 0;
    std::string m_text;
    std::vector<std::pair<std::string, CJson>> m_members;  // arrays leave the keys empty
};
