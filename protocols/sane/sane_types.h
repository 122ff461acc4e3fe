#pragma once
// The values and records of the SANE network protocol.

#include <cstdint>
#include <string>
#include <vector>

namespace sane {

/// Protocol version this client speaks: SANE 1.0, network protocol 3.
inline constexpr uint32_t kVersionCode = (1u << 24) | (0u << 16) | 3u;

enum RPC : uint32_t {
    RPC_INIT = 0,
    RPC_GET_DEVICES = 1,
    RPC_OPEN = 2,
    RPC_CLOSE = 3,
    RPC_GET_OPTION_DESCRIPTORS = 4,
    RPC_CONTROL_OPTION = 5,
    RPC_GET_PARAMETERS = 6,
    RPC_START = 7,
    RPC_CANCEL = 8,
    RPC_AUTHORIZE = 9,
    RPC_EXIT = 10,
};

enum STATUS : int32_t {
    STATUS_GOOD = 0,
    STATUS_UNSUPPORTED = 1,
    STATUS_CANCELLED = 2,
    STATUS_DEVICE_BUSY = 3,
    STATUS_INVAL = 4,
    STATUS_EOF = 5,
    STATUS_JAMMED = 6,
    STATUS_NO_DOCS = 7,
    STATUS_COVER_OPEN = 8,
    STATUS_IO_ERROR = 9,
    STATUS_NO_MEM = 10,
    STATUS_ACCESS_DENIED = 11,
};

enum VALUE_TYPE : int32_t {
    TYPE_BOOL = 0,
    TYPE_INT = 1,
    TYPE_FIXED = 2,
    TYPE_STRING = 3,
    TYPE_BUTTON = 4,
    TYPE_GROUP = 5,
};

enum UNIT : int32_t {
    UNIT_NONE = 0,
    UNIT_PIXEL = 1,
    UNIT_BIT = 2,
    UNIT_MM = 3,
    UNIT_DPI = 4,
    UNIT_PERCENT = 5,
    UNIT_MICROSECOND = 6,
};

enum CONSTRAINT : int32_t {
    CONSTRAINT_NONE = 0,
    CONSTRAINT_RANGE = 1,
    CONSTRAINT_WORD_LIST = 2,
    CONSTRAINT_STRING_LIST = 3,
};

enum CAP : int32_t {
    CAP_SOFT_SELECT = 1,
    CAP_HARD_SELECT = 2,
    CAP_SOFT_DETECT = 4,
    CAP_EMULATED = 8,
    CAP_AUTOMATIC = 16,
    CAP_INACTIVE = 32,
    CAP_ADVANCED = 64,
};

enum ACTION : int32_t {
    ACTION_GET_VALUE = 0,
    ACTION_SET_VALUE = 1,
    ACTION_SET_AUTO = 2,
};

enum INFO : int32_t {
    INFO_INEXACT = 1,
    INFO_RELOAD_OPTIONS = 2,
    INFO_RELOAD_PARAMS = 4,
};

enum FRAME : int32_t {
    FRAME_GRAY = 0,
    FRAME_RGB = 1,
    FRAME_RED = 2,
    FRAME_GREEN = 3,
    FRAME_BLUE = 4,
};

/// Byte orders of image data announced by START.
inline constexpr uint32_t kLittleEndian = 0x1234;
inline constexpr uint32_t kBigEndian = 0x4321;
/// Length of the record that ends the image data.
inline constexpr uint32_t kEndOfData = 0xFFFFFFFFu;
/// Fixed-point values carry 16 fraction bits.
inline constexpr int kFixedShift = 16;

// Bounds on what a daemon may send; anything larger is a protocol fault.
inline constexpr uint32_t kMaxString = 4096;        // bytes of one string, its NUL included
inline constexpr uint32_t kMaxDevices = 1024;       // entries of the device list
inline constexpr uint32_t kMaxOptions = 1024;       // option descriptors of one device
inline constexpr uint32_t kMaxListEntries = 4096;   // words or strings of one constraint
inline constexpr uint32_t kMaxValueSize = 65536;    // bytes of one option value
inline constexpr uint32_t kMaxRecord = 64u << 20;   // bytes of one image data record
inline constexpr uint32_t kMaxReply = 4u << 20;     // bytes of one whole reply (image data aside)
inline constexpr int kMaxAuthorizations = 3;        // authorization rounds for one call

/// One entry of GET_DEVICES.
struct DEVICE {
    std::string name;
    std::string vendor;
    std::string model;
    std::string type;
};

struct RANGE {
    int32_t min = 0;
    int32_t max = 0;
    int32_t quant = 0;
};

/// One option descriptor of GET_OPTION_DESCRIPTORS.
struct OPTION {
    std::string name;
    std::string title;
    std::string desc;
    int32_t type = TYPE_BOOL;
    int32_t unit = UNIT_NONE;
    int32_t size = 0;
    int32_t cap = 0;
    int32_t constraintType = CONSTRAINT_NONE;
    RANGE range;                       // CONSTRAINT_RANGE
    std::vector<int32_t> words;        // CONSTRAINT_WORD_LIST, without its leading count
    std::vector<std::string> strings;  // CONSTRAINT_STRING_LIST, without its terminating null

    bool IsActive() const { return (cap & CAP_INACTIVE) == 0; }
    bool IsSettable() const { return (cap & CAP_SOFT_SELECT) != 0; }
};

/// GET_PARAMETERS' record.
struct PARAMETERS {
    int32_t format = FRAME_GRAY;
    int32_t lastFrame = 0;
    int32_t bytesPerLine = 0;
    int32_t pixelsPerLine = 0;
    int32_t lines = 0;
    int32_t depth = 0;
};

/// Whether d has a fixed-point value: -32768 up to just below 32768.
inline bool FitsFixed(double d)
{
    const double dScaled = d * 65536.0;
    return dScaled >= -2147483648.0 && dScaled <= 2147483647.0;
}
/// A value as SANE's fixed point (nearest; one that does not fit is held
/// at the end of the range), and back.
inline int32_t ToFixed(double d)
{
    if (!(d * 65536.0 >= -2147483648.0)) return INT32_MIN;  // NaN too
    if (d * 65536.0 > 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(d * 65536.0 + (d < 0 ? -0.5 : 0.5));
}
inline double FromFixed(int32_t l) { return l / 65536.0; }

}  // namespace sane
