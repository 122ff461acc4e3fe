#include "protocols/sane/device_name.h"

#include <cctype>

namespace sane {
namespace {

constexpr char kScheme[] = "sane://";
constexpr size_t kMaxDevice = 255;
constexpr size_t kMaxHost = 253;

// Digits only, so a sign or a space is refused. The five-character limit keeps the sum at 99999 at
// most, which cannot overflow before the range check; leading zeros count towards it, so 00080 is
// 80 but 000080 is refused.
bool ParsePort(const std::string& text, unsigned short* pPort)
{
    if (text.empty() || text.size() > 5) return false;
    unsigned long ul = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        ul = ul * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (ul == 0 || ul > 65535) return false;
    *pPort = static_cast<unsigned short>(ul);
    return true;
}

bool IsHostChar(char ch, bool bBracketed)
{
    // The character functions are undefined for negative values, which a plain char above 0x7F may
    // have.
    const unsigned char uch = static_cast<unsigned char>(ch);
    if (std::isalnum(uch) || ch == '-' || ch == '.' || ch == '_') return true;
    // A colon separates the port unless brackets enclose the host; the percent sign admits an IPv6
    // zone, as in fe80::1%eth0.
    return bBracketed && (ch == ':' || ch == '%');
}

int HexDigit(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// A byte the device part carries as it is.  Everything else is %XX: a byte
// outside ASCII could have been changed by any conversion to a code page on
// its way.
bool IsPlainDeviceChar(char ch) { return ch >= 0x20 && ch <= 0x7E && ch != '%'; }

// The SANE device name of the device part: %XX decoded, nothing else
// allowed outside printable ASCII.
bool DecodeDevice(const std::string& text, std::string* pDevice)
{
    std::string device;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '%') {
            // Both digits must lie within the text: a trailing %4 gives -1 here, and the second
            // digit is then not read.
            const int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
            // %00 is refused, so a decoded name holds no NUL that would cut it short as a C
            // string.
            if (lo < 0 || (hi == 0 && lo == 0)) return false;
            device.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (IsPlainDeviceChar(ch)) {
            device.push_back(ch);
        } else {
            return false;
        }
    }
    *pDevice = device;
    return true;
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string* pHost, unsigned short* pPort)
{
    std::string host;
    unsigned short port = kSaneDefaultPort;
    std::string rest;
    bool bBracketed = false;
    if (!text.empty() && text[0] == '[') {
        const size_t ichClose = text.find(']');
        if (ichClose == std::string::npos) return false;
        host = text.substr(1, ichClose - 1);
        rest = text.substr(ichClose + 1);
        bBracketed = true;
        if (host.find(':') == std::string::npos) return false;  // brackets are for IPv6 only
    } else {
        const size_t ichColon = text.find(':');
        host = text.substr(0, ichColon);
        // The rest keeps its colon, so "host:" reaches ParsePort with an empty text and is
        // refused, while "host" alone keeps the default port.
        rest = ichColon == std::string::npos ? std::string() : text.substr(ichColon);
    }
    if (host.empty() || host.size() > kMaxHost) return false;
    for (char ch : host)
        if (!IsHostChar(ch, bBracketed)) return false;
    if (!rest.empty()) {
        if (rest[0] != ':' || !ParsePort(rest.substr(1), &port)) return false;
    }
    *pHost = host;
    *pPort = port;
    return true;
}

bool ParseDeviceName(const std::string& text, DEVICE_NAME* pName)
{
    if (text.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return false;
    const std::string rest = text.substr(sizeof(kScheme) - 1);
    // The host part ends at the first '/' outside brackets.
    size_t ichSlash = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        const size_t ichClose = rest.find(']');
        // The search starts at the closing bracket, so a slash inside the brackets stays in the
        // host part, where IsHostChar refuses it.
        if (ichClose != std::string::npos) ichSlash = rest.find('/', ichClose);
    } else {
        ichSlash = rest.find('/');
    }
    if (ichSlash == std::string::npos) return false;
    DEVICE_NAME name;
    if (!ParseHostPort(rest.substr(0, ichSlash), &name.host, &name.port)) return false;
    if (!DecodeDevice(rest.substr(ichSlash + 1), &name.device)) return false;
    // The limit counts decoded bytes, so the text may be up to three times as long.
    if (name.device.empty() || name.device.size() > kMaxDevice) return false;
    *pName = name;
    return true;
}

std::string FormatHostPort(const std::string& host, unsigned short port)
{
    const bool bV6 = host.find(':') != std::string::npos;
    return (bV6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string FormatDeviceName(const DEVICE_NAME& name)
{
    std::string host = name.host;
    // Host names ignore case, so names differing only there format alike; the device part keeps
    // its case.
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::string(kScheme) + FormatHostPort(host, name.port) + "/" + EncodeDevice(name.device);
}

std::string EncodeDevice(const std::string& device)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (char ch : device) {
        if (IsPlainDeviceChar(ch)) {
            text.push_back(ch);
            continue;
        }
        // Unsigned, so that the shift gives an index from 0 to 15: byte 0xC3 becomes %C3.
        const unsigned char uch = static_cast<unsigned char>(ch);
        text.push_back('%');
        text.push_back(kHex[uch >> 4]);
        text.push_back(kHex[uch & 15]);
    }
    return text;
}

}  // namespace sane
