#pragma once

#include <cstdarg>
#include <cstddef>

#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace Tavro::Posix {

// One virtual operation per socket system call, so that every call the sockets make can be
// replaced in one place (tests use this to make a chosen call fail). Each operation calls the
// system function of the same name and returns its result unchanged, errno included.
class SocketApi {
public:
    virtual ~SocketApi();

    virtual int connect(int fd, const sockaddr* address, socklen_t length);
    virtual int socket(int domain, int type, int protocol);
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
    virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* length);
    virtual int close(int fd);
    virtual int fcntl(int fd, int command, int argument);
    virtual ssize_t recv(int fd, void* buffer, size_t length, int flags);
    virtual ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                             socklen_t* addressLength);
    virtual ssize_t send(int fd, const void* buffer, size_t length, int flags);
    virtual ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                           socklen_t addressLength);
    virtual int getsockname(int fd, sockaddr* address, socklen_t* length);
    virtual int getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                            char* service, socklen_t serviceLength, int flags);
    virtual ssize_t recvmsg(int fd, msghdr* message, int flags);
    virtual int poll(pollfd* descriptors, nfds_t count, int timeout);
    // Takes one pointer argument and hands it on through vioctl.
    virtual int ioctl(int fd, unsigned long request, ...);
    virtual int vioctl(int fd, unsigned long request, va_list arguments);
    virtual int shutdown(int fd, int how);
    virtual int getifaddrs(ifaddrs** list);
    virtual void freeifaddrs(ifaddrs* list);
};

}  // namespace Tavro::Posix
