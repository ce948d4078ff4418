/*
 * Each operation forwards straight to the global POSIX or C library function of the same name,
 * with no checks, logging or retries, so a subclass that overrides one operation changes exactly
 * that one call for every socket built on this object. ioctl is the only variadic entry: it packs
 * its trailing arguments into a va_list and hands them to vioctl, which reads exactly one pointer
 * from them.
 */
#include "platform/net/SocketApi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Tavro::Posix {

SocketApi::~SocketApi() = default;

int SocketApi::connect(int fd, const sockaddr* address, socklen_t length)
{
    return ::connect(fd, address, length);
}

int SocketApi::socket(int domain, int type, int protocol)
{
    return ::socket(domain, type, protocol);
}

int SocketApi::setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    return ::setsockopt(fd, level, name, value, length);
}

int SocketApi::getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    return ::getsockopt(fd, level, name, value, length);
}

int SocketApi::close(int fd)
{
    // The descriptor number is free for reuse by the next socket or open as soon as this returns.
    return ::close(fd);
}

int SocketApi::fcntl(int fd, int command, int argument)
{
    return ::fcntl(fd, command, argument);
}

ssize_t SocketApi::recv(int fd, void* buffer, size_t length, int flags)
{
    return ::recv(fd, buffer, length, flags);
}

ssize_t SocketApi::recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                            socklen_t* addressLength)
{
    return ::recvfrom(fd, buffer, length, flags, address, addressLength);
}

ssize_t SocketApi::send(int fd, const void* buffer, size_t length, int flags)
{
    return ::send(fd, buffer, length, flags);
}

ssize_t SocketApi::sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                          socklen_t addressLength)
{
    return ::sendto(fd, buffer, length, flags, address, addressLength);
}

int SocketApi::getsockname(int fd, sockaddr* address, socklen_t* length)
{
    return ::getsockname(fd, address, length);
}

int SocketApi::getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                           char* service, socklen_t serviceLength, int flags)
{
    return ::getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
}

ssize_t SocketApi::recvmsg(int fd, msghdr* message, int flags)
{
    return ::recvmsg(fd, message, flags);
}

// The timeout is in milliseconds: 0 returns at once and a negative value waits without limit.
int SocketApi::poll(pollfd* descriptors, nfds_t count, int timeout)
{
    return ::poll(descriptors, count, timeout);
}

int SocketApi::ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    // va_start and va_end stay paired in this function; vioctl receives an already started list
    // and must not end it.
    va_start(arguments, request);
    const int result = vioctl(fd, request, arguments);
    va_end(arguments);
    return result;
}

int SocketApi::vioctl(int fd, unsigned long request, va_list arguments)
{
    // Exactly one argument is taken, as void*, and passed on; any further arguments given to ioctl
    // are never read.
    void* argument = va_arg(arguments, void*);
    return ::ioctl(fd, request, argument);
}

int SocketApi::shutdown(int fd, int how)
{
    return ::shutdown(fd, how);
}

int SocketApi::getifaddrs(ifaddrs** list)
{
    return ::getifaddrs(list);
}

// Takes a list that getifaddrs filled; it returns nothing, so there is no result or errno to pass
// back.
void SocketApi::freeifaddrs(ifaddrs* list)
{
    ::freeifaddrs(list);
}

}  // namespace Tavro::Posix
