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
/// A whole device name; false when malformed or the device part is empty
/// or longer than 255 bytes.
bool ParseDeviceName(const std::string& text, DEVICE_NAME* pName);
/// "HOST:PORT", with brackets around an IPv6 address.
std::string FormatHostPort(const std::string& host, unsigned short port);
/// The name with the port always written and the host in lower case: the
/// same text for every spelling of the same device.
std::string FormatDeviceName(const DEVICE_NAME& name);

}  // namespace sane
