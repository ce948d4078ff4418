#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "platform/net/ISocket.h"

namespace Tavro::EngineStats {

// The kernel's TCP statistics of one socket as read with TCP_INFO, zero-padded to 200 bytes.
using TcpInfoBuffer = ::Tavro::TcpInfoBuffer;

class TcpInfoConverter {
public:
    virtual boost::property_tree::ptree convert(const TcpInfoBuffer& buffer) const = 0;
    virtual ~TcpInfoConverter() = default;

    static std::shared_ptr<TcpInfoConverter> create();
};

// Reads the Linux layout of the record by byte offset (host byte order).
class TcpInfoConverterLinux : public TcpInfoConverter {
public:
    boost::property_tree::ptree convert(const TcpInfoBuffer& buffer) const override;
};

}  // namespace Tavro::EngineStats
