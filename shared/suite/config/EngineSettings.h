/*
 * Global engine settings whose member initialisers are the defaults readEngineSettings falls back
 * to; the transfer stages in turn take several of them as their own fallbacks.
 */
#pragma once

#include "config/ReadOptional.h"

#include <cstdint>

namespace Tavro::Config {

// "suite.global.engine": global engine settings and the defaults of the transfer stages.
struct EngineSettings {
    bool isUploadFirst = false;
    bool isSuperSpeedEnabled = true;
    bool isIPv6Enabled = true;
    bool isSimpleProgressEnabled = true;
    uint16_t testDurationSeconds = 15;
    uint16_t minTestDurationSeconds = 5;
    // uint8_t, so any text above 255 fails parsing.
    uint8_t threadCount = 1;
    int32_t tcpDownloadBufferBytes = -1;
    int32_t tcpUploadBufferBytes = -1;
    int32_t pingCount = 5;
    uint64_t packetSizeBytes = 32000000;
    uint64_t downloadMaxBytesPerConnection = 0;
    uint64_t uploadMaxBytesPerConnection = 0;
    bool enableTcpInfo = false;
};

EngineSettings readEngineSettings(const OptionalNode& node);

}  // namespace Tavro::Config
