#pragma once

#include <cstddef>

#include <sys/types.h>

namespace Tavro {

// The calls the transfer-accelerator client makes on its device, so that a host without the
// kernel module (and every test) can stand in for it.
class IKmodDevice {
public:
    virtual ~IKmodDevice();
    virtual int open(const char* path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual ssize_t read(int fd, void* buffer, std::size_t length) = 0;
    virtual int close(int fd) = 0;
};

namespace Posix {

class KmodDevice : public IKmodDevice {
public:
    int open(const char* path, int flags) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    ssize_t read(int fd, void* buffer, std::size_t length) override;
    int close(int fd) override;
};

}  // namespace Posix

}  // namespace Tavro
