#pragma once
// The driver's device names, "sane://HOST[:PORT]/DEVICE" (kvsane.h), and
// the "HOST[:PORT]" form kvscan takes.

#include "drivers/sane_network/kvsane.h"

#include <string>

namespace sane {

struct DEVICE_NAME {
    std::string host;             // without brackets
    unsigned short port = kSaneDefaultPort;
    std::string device;           // SANE's device name
};

/// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; false when malformed (an
/// empty host, a port outside 1..65535, an unbracketed address with ':').
bool ParseHostPort(const std::string& text, std::string* pHost, unsigned short* pPort);
/// A whole device name, its device part decoded (%XX); false when
/// malformed, when the device part has a character outside printable ASCII
/// or a '%' not followed by two hexadecimal digits, or when the SANE
/// device name is empty, longer than 255 bytes or holds a NUL.
bool ParseDeviceName(const std::string& text, DEVICE_NAME* pName);
/// The device part for a SANE device name: printable ASCII as it is, every
/// other byte and '%' as %XX (upper-case hexadecimal).
std::string EncodeDevice(const std::string& device);
/// "HOST:PORT", with brackets around an IPv6 address.
std::string FormatHostPort(const std::string& host, unsigned short port);
/// The name with the port always written, the host in lower case and the
/// device part encoded: the same text, in ASCII alone, for every spelling
/// of the same device.
std::string FormatDeviceName(const DEVICE_NAME& name);

}  // namespace sane
