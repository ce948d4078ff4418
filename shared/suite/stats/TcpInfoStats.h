#pragma once

#include <deque>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "platform/text/JsonSerializable.h"
#include "stats/TcpInfoConverter.h"

namespace Tavro {
class ISocket;
}  // namespace Tavro

namespace Tavro::EngineStats {

// TCP_INFO samples of one socket. Sampled under the owning connection record's lock.
class TcpInfoStats : public JsonSerializable {
public:
    explicit TcpInfoStats(std::weak_ptr<ISocket> socket);
    ~TcpInfoStats() override = default;

    // Appends the socket's current record; a socket that is gone or not connected adds nothing.
    void sample();

    // An array of converted records in sampling order; empty when nothing was sampled.
    boost::property_tree::ptree toJson() const override;

    size_t sampleCount() const { return m_buffers.size(); }

private:
    std::weak_ptr<ISocket> m_socket;
    std::deque<TcpInfoBuffer> m_buffers;
    std::shared_ptr<TcpInfoConverter> m_converter;
};

}  // namespace Tavro::EngineStats
