/*
 * Starves the process of descriptors for a test. The constructor lowers the soft limit and opens
 * /dev/null until open fails. release, which the destructor also runs, closes them all and
 * restores the saved limit.
 */
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace PeerTest {

// Takes every free descriptor number of the process (under a lowered limit) until released.
class DescriptorShortage {
public:
    DescriptorShortage()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit low = m_saved;
        // Capping at 4096 bounds how many opens the loop makes; a limit already lower is kept.
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            m_taken.push_back(fd);
        }
    }
    ~DescriptorShortage() { release(); }

    void release()
    {
        for (int fd : m_taken) {
            ::close(fd);
        }
        // Clearing lets the destructor run after an explicit release without closing any number
        // twice.
        m_taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_taken;
};

}  // namespace PeerTest
