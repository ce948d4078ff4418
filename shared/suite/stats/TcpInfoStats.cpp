/*
 * Keeps TCP_INFO snapshots of one socket, which it holds only weakly. Each sample() call locks the
 * socket and appends a record when one can be read. toJson() turns the stored records, oldest
 * first, into a JSON array through the converter.
 */
#include "stats/TcpInfoStats.h"

#include "platform/net/ISocket.h"

namespace Tavro::EngineStats {

TcpInfoStats::TcpInfoStats(std::weak_ptr<ISocket> socket)
    : m_socket(std::move(socket)), m_converter(TcpInfoConverter::create())
{
}

void TcpInfoStats::sample()
{
    std::shared_ptr<ISocket> socket = m_socket.lock();
    if (!socket) {
        return;
    }
    TcpInfoBuffer buffer{};
    if (socket->readTcpInfo(buffer)) {
        m_buffers.push_back(buffer);
    }
}

boost::property_tree::ptree TcpInfoStats::toJson() const
{
    boost::property_tree::ptree array;
    if (!m_converter) {
        return array;
    }
    for (const TcpInfoBuffer& buffer : m_buffers) {
        // Giving each child an empty key makes property_tree write the node as a JSON array rather
        // than an object.
        array.push_back(std::make_pair(std::string(), m_converter->convert(buffer)));
    }
    return array;
}

}  // namespace Tavro::EngineStats
