#pragma once

#include <cstdint>

namespace Tavro::Config {

// Bits of a stage's one-byte transfer-flag set.
enum TransferFlag : uint8_t {
    WaitAll = 0x01,  // reads add MSG_WAITALL
    Trunc = 0x02,    // reads add MSG_TRUNC (the kernel discards the bytes)
    MsgMore = 0x04,  // writes add MSG_MORE
    NoDelay = 0x08,  // open sets TCP_NODELAY
    SchedRt = 0x10,  // real-time scheduling inside the kernel transfer accelerator
};

}  // namespace Tavro::Config
