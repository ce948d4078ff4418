/*
 * Default bodies for the socket interface's non-pure members. The container helpers pass the whole
 * vector or string to one read or write call, and the writes always run with transfer flags off.
 * The base reports no interface info and no TCP statistics.
 */
#include "platform/net/ISocket.h"

namespace Tavro {

ISocket::~ISocket() = default;

Outcome<int64_t> ISocket::readInto(std::vector<uint8_t>& bytes, bool allowEagain, bool useTransferFlags)
{
    // Reads at most bytes.size() bytes and never resizes the vector.
    return read(bytes.data(), bytes.size(), allowEagain, useTransferFlags);
}

Outcome<int64_t> ISocket::writeString(const std::string& text, bool allowEagain)
{
    return write(text.data(), text.size(), allowEagain, false);
}

Outcome<int64_t> ISocket::writeBytes(const std::vector<uint8_t>& bytes, bool allowEagain)
{
    return write(bytes.data(), bytes.size(), allowEagain, false);
}

LocalInterface ISocket::interfaceInfo()
{
    return {};
}

void ISocket::setLocalBinding(const BindSpec& binding)
{
    m_localBinding = binding;
}

void ISocket::setTransferFlags(uint8_t flags)
{
    m_transferFlags = flags;
}

bool ISocket::readTcpInfo(TcpInfoBuffer&)
{
    return false;
}

}  // namespace Tavro
