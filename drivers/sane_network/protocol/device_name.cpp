/*
 * Splits and rebuilds device names as plain text, without looking up any host. ParseDeviceName
 * strips the scheme, cuts at the slash that ends the host part and passes that part to
 * ParseHostPort, so both apply the same host and port rules. The parsers work on locals and write
 * the caller's outputs only on success, so a false return leaves them as they were.
 * FormatDeviceName goes the other way, through FormatHostPort.
 */
#include "drivers/sane_network/protocol/device_name.h"

#include <cctype>

namespace sane {
namespace {

constexpr char kScheme[] = "sane://";
constexpr size_t kMaxDevice = 255;
constexpr size_t kMaxHost = 253;

bool ParsePort(const std::string& text, unsigned short* pPort)
{
    // Five digits give at most 99999, so the sum below cannot overflow. Leading zeros count as
    // digits: "00080" is port 80, "000080" is refused.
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
    // isalnum is undefined for negative values, which a plain char above 0x7F may be.
    const unsigned char uch = static_cast<unsigned char>(ch);
    if (std::isalnum(uch) || ch == '-' || ch == '.' || ch == '_') return true;
    return bBracketed && (ch == ':' || ch == '%');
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
        // "[::1]:6566" gives host "::1" and rest ":6566".
        host = text.substr(1, ichClose - 1);
        rest = text.substr(ichClose + 1);
        bBracketed = true;
        if (host.find(':') == std::string::npos) return false;  // brackets are for IPv6 only
    } else {
        const size_t ichColon = text.find(':');
        host = text.substr(0, ichColon);
        // The colon stays in rest, so "host:" arrives below as ":" and fails on its empty port
        // instead of taking the default.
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
    // sizeof counts the terminating NUL, hence the -1. The comparison is case-sensitive.
    if (text.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return false;
    const std::string rest = text.substr(sizeof(kScheme) - 1);
    // The host part ends at the first '/' outside brackets.
    size_t ichSlash = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        const size_t ichClose = rest.find(']');
        if (ichClose != std::string::npos) ichSlash = rest.find('/', ichClose);
    } else {
        ichSlash = rest.find('/');
    }
    if (ichSlash == std::string::npos) return false;
    DEVICE_NAME name;
    if (!ParseHostPort(rest.substr(0, ichSlash), &name.host, &name.port)) return false;
    name.device = rest.substr(ichSlash + 1);
    if (name.device.empty() || name.device.size() > kMaxDevice) return false;
    for (char ch : name.device)
        if (ch == '\0') return false;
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
    // Only the host is lowered; the device part keeps its case.
    std::string host = name.host;
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::string(kScheme) + FormatHostPort(host, name.port) + "/" + name.device;
}

}  // namespace sane
