/*
 * Passes the transfer accelerator's device calls straight to the POSIX functions. open adds
 * O_CLOEXEC so that the device descriptor is not inherited by programs started with exec.
 */
#include "platform/net/KmodDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Tavro {

IKmodDevice::~IKmodDevice() = default;

namespace Posix {

int KmodDevice::open(const char* path, int flags)
{
    return ::open(path, flags | O_CLOEXEC);
}

int KmodDevice::ioctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

ssize_t KmodDevice::read(int fd, void* buffer, std::size_t length)
{
    return ::read(fd, buffer, length);
}

int KmodDevice::close(int fd)
{
    return ::close(fd);
}

}  // namespace Posix

}  // namespace Tavro
