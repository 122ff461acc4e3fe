/*
 * Turns JSON text into a JsonValue tree by recursive descent, and looks up object members in the
 * result. ParseJson clears the target and hands it to a CParser, whose methods share one cursor
 * into the text. Value chooses a method by the first character, and arrays and objects call back
 * into Value for their contents. A failure returns false up through the callers without moving the
 * cursor back, so the reported offset is where reading stopped, and the target may then hold a
 * partly filled tree.
 */
#include "kvscan/json_value.h"

#include <cstdlib>

namespace kvtest {

namespace {

// Good for one document: the cursor only moves forward. The text is held by reference and must
// outlive the parser.
class CParser {
public:
    explicit CParser(const std::string& text) : m_text(text) {}

    bool Document(JsonValue* pValue, std::string* pError)
    {
        // The comma expression skips trailing white space only after a value was read, then
        // requires the end of the text. For "1 2" the value ends at offset 1, the space is
        // skipped, and the error names offset 2.
        const bool bOk = Value(pValue, 0) && (SkipSpace(), m_pos == m_text.size());
        if (!bOk) *pError = "invalid JSON at offset " + std::to_string(m_pos);
        return bOk;
    }

private:
    void SkipSpace()
    {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' ||
                                         m_text[m_pos] == '\r'))
            ++m_pos;
    }
    bool Literal(const char* psz)
    {
        const std::string word(psz);
        // compare shortens the range at the end of the text, so a cut-off "tru" is merely unequal.
        // Only the word itself is consumed: in "truex" the x is left for the caller to refuse.
        if (m_text.compare(m_pos, word.size(), word) != 0) return false;
        m_pos += word.size();
        return true;
    }
    bool Value(JsonValue* p, int depth)
    {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 65
        // nested arrays are accepted and a value inside the innermost is refused.
        if (depth > 64) return false;
        SkipSpace();
        if (m_pos >= m_text.size()) return false;
        const char ch = m_text[m_pos];
        if (ch == '{') return ObjectValue(p, depth);
        if (ch == '[') return ArrayValue(p, depth);
        if (ch == '"') {
            p->kind = JsonValue::String;
            return StringValue(&p->text);
        }
        if (ch == 't' || ch == 'f') {
            p->kind = JsonValue::Bool;
            p->b = ch == 't';
            return Literal(p->b ? "true" : "false");
        }
        if (ch == 'n') {
            p->kind = JsonValue::Null;
            return Literal("null");
        }
        return NumberValue(p);
    }
    bool NumberValue(JsonValue* p)
    {
        const size_t start = m_pos;
        if (m_pos < m_text.size() && m_text[m_pos] == '-') ++m_pos;
        if (m_pos >= m_text.size() || !isdigit(static_cast<unsigned char>(m_text[m_pos]))) return false;
        // A leading zero may not be followed by another digit: "01" is refused, while "0" and
        // "0.5" go on.
        if (m_text[m_pos] == '0' && m_pos + 1 < m_text.size() && isdigit(static_cast<unsigned char>(m_text[m_pos + 1])))
            return false;
        // Stops at the first character outside the number set, so "-12.5e3," leaves the comma for
        // the enclosing array or object.
        while (m_pos < m_text.size() && (isdigit(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '.' ||
                                         m_text[m_pos] == 'e' || m_text[m_pos] == 'E' || m_text[m_pos] == '+' ||
                                         m_text[m_pos] == '-'))
            ++m_pos;
        p->kind = JsonValue::Number;
        p->number = strtod(m_text.substr(start, m_pos - start).c_str(), nullptr);
        return true;
    }
    // Encodes a code point in the shortest UTF-8 form, six bits to each trailing byte. 0xE9 gives
    // C3 A9, and 0x20AC gives E2 82 AC.
    static void AppendUtf8(std::string* pOut, unsigned cp)
    {
        if (cp < 0x80) {
            *pOut += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *pOut += static_cast<char>(0xC0 | (cp >> 6));
            *pOut += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *pOut += static_cast<char>(0xE0 | (cp >> 12));
            *pOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *pOut += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *pOut += static_cast<char>(0xF0 | (cp >> 18));
            *pOut += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *pOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *pOut += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9. The
    // length is checked before the loop, so the reads inside need no test, and *pcp is written
    // only on success.
    bool Hex4(unsigned* pcp)
    {
        if (m_pos + 4 > m_text.size()) return false;
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') cp |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') cp |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        *pcp = cp;
        return true;
    }
    // Expects the cursor on the opening quote, which the callers have checked, and leaves it just
    // past the closing one. It serves both string values and object keys. Text that ends before
    // the closing quote is a failure.
    bool StringValue(std::string* pOut)
    {
        ++m_pos;  // the opening quote
        while (m_pos < m_text.size()) {
            // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and
            // fail the control character test below.
            const unsigned char ch = static_cast<unsigned char>(m_text[m_pos++]);
            if (ch == '"') return true;
            if (ch < 0x20) return false;  // control characters must be escaped
            if (ch != '\\') {
                *pOut += static_cast<char>(ch);
                continue;
            }
            if (m_pos >= m_text.size()) return false;
            const char esc = m_text[m_pos++];
            switch (esc) {
            case '"': *pOut += '"'; break;
            case '\\': *pOut += '\\'; break;
            case '/': *pOut += '/'; break;
            case 'b': *pOut += '\b'; break;
            case 'f': *pOut += '\f'; break;
            case 'n': *pOut += '\n'; break;
            case 'r': *pOut += '\r'; break;
            case 't': *pOut += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!Hex4(&cp)) return false;
                AppendUtf8(pOut, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool ArrayValue(JsonValue* p, int depth)
    {
        p->kind = JsonValue::Array;
        ++m_pos;
        SkipSpace();
        // The empty array is handled here because the loop demands a value before each "]" it
        // accepts. That is also what refuses "[1,]".
        if (m_pos < m_text.size() && m_text[m_pos] == ']') return ++m_pos, true;
        for (;;) {
            JsonValue item;
            if (!Value(&item, depth + 1)) return false;
            p->items.push_back(std::move(item));
            SkipSpace();
            if (m_pos >= m_text.size()) return false;
            if (m_text[m_pos] == ']') return ++m_pos, true;
            if (m_text[m_pos++] != ',') return false;
        }
    }
    bool ObjectValue(JsonValue* p, int depth)
    {
        p->kind = JsonValue::Object;
        ++m_pos;
        SkipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == '}') return ++m_pos, true;
        for (;;) {
            SkipSpace();
            std::string key;
            // The quote is tested before StringValue is called, since that method skips its first
            // character unseen. An unquoted key or a comma before "}" fails here.
            if (m_pos >= m_text.size() || m_text[m_pos] != '"' || !StringValue(&key)) return false;
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos++] != ':') return false;
            JsonValue value;
            if (!Value(&value, depth + 1)) return false;
            // Repeated keys are all kept, in document order; a lookup by name finds the first.
            p->members.emplace_back(std::move(key), std::move(value));
            SkipSpace();
            if (m_pos >= m_text.size()) return false;
            if (m_text[m_pos] == '}') return ++m_pos, true;
            if (m_text[m_pos++] != ',') return false;
        }
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

}  // namespace

// Never fails, even on a value that is not an object, so lookups can be chained: a missing "error"
// still lets ["error"]["exitCode"] yield Null. The shared null is static so that the returned
// reference stays valid.
const JsonValue& JsonValue::operator[](const std::string& key) const
{
    static const JsonValue kNull;
    for (const auto& [name, value] : members)
        if (name == key) return value;
    return kNull;
}

// Tells a member that is present with the value null from one that is absent, which operator[]
// cannot.
bool JsonValue::Has(const std::string& key) const
{
    for (const auto& member : members)
        if (member.first == key) return true;
    return false;
}

// The target is reset first, so a reused JsonValue keeps nothing from an earlier parse. *pError is
// written only on failure.
bool ParseJson(const std::string& text, JsonValue* pValue, std::string* pError)
{
    *pValue = JsonValue();
    return CParser(text).Document(pValue, pError);
}

}  // namespace kvtest
