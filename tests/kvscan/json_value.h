#pragma once
// A strict JSON reader for checking kvscan's documents: what it accepts is
// valid JSON, and the parsed tree is what a script would see.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

/// \brief A parsed JSON value.
struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double number = 0;
    std::string text;                               // String: UTF-8, escapes resolved
    std::vector<JsonValue> items;                   // Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Object, in document order

    /// The member of an object; a Null value when absent (check Has first).
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](size_t i) const { return items.at(i); }
    bool Has(const std::string& key) const;
};

/// Parses a whole document (surrounding white space allowed).  False, with
/// *pError naming the offset, for anything that is not exactly one valid value.
bool ParseJson(const std::string& text, JsonValue* pValue, std::string* pError);

}  // namespace kvtest
