/*
 * Reads a named file whole, accepting only a regular file within a byte cap, and tells whether a
 * path is something other than a regular file. Both entry points open with O_NONBLOCK so that a
 * FIFO cannot hold the open, then classify the descriptor with fstat. A scope guard closes the
 * descriptor on every return.
 */
#include "platform/host/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Tavro {

namespace {

// Closes the descriptor when the reading ends, whichever way.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_CLOEXEC keeps the descriptor
// out of programs started by exec.
int openWithoutBlocking(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Gives false with error set to errno when fstat fails, and false with error 0 when the file is
// not regular, so callers can tell the two cases apart.
bool isRegular(int fd, int& error)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    return S_ISREG(status.st_mode);
}

}  // namespace

Outcome<std::string> readRegularFile(const std::string& path, std::size_t maxBytes)
{
    const FileDescriptor file(openWithoutBlocking(path));
    if (file.get() < 0) {
        return Outcome<std::string>::failure(Error::fromErrno());
    }
    int error = 0;
    if (!isRegular(file.get(), error)) {
        return Outcome<std::string>::failure(error != 0 ? Error::fromErrnoValue(error)
                                                        : Error(ErrorCode::ReadFailed, "not a regular file"));
    }
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Outcome<std::string>::failure(Error::fromErrno());
        }
        if (got == 0) {
            return Outcome<std::string>::success(std::move(text));
        }
        // The file may grow while it is read: the cap holds for what is read, not what was seen.
        if (static_cast<std::size_t>(got) > maxBytes - text.size()) {
            // With maxBytes 20000, a first read of 16384 bytes fits, and a second read of 5000
            // exceeds the 3616 left and ends here. Text never grows past maxBytes, so the
            // subtraction above cannot wrap, and a file of exactly maxBytes passes.
            return Outcome<std::string>::failure(
                Error(ErrorCode::ReadFailed, "larger than " + std::to_string(maxBytes) + " bytes"));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool opensAsNonRegularFile(const std::string& path)
{
    const FileDescriptor file(openWithoutBlocking(path));
    int error = 0;
    // True only when both the open and the fstat succeed and the file is not regular. A failed
    // fstat leaves error nonzero and gives false.
    return file.get() >= 0 && !isRegular(file.get(), error) && error == 0;
}

}  // namespace Tavro
