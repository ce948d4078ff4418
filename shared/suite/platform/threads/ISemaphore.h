#pragma once

namespace Tavro {

class ISemaphore {
public:
    virtual ~ISemaphore() = default;
    // 0 once the count was taken, -1 on failure.
    virtual int wait() = 0;
    // 0 on success, -1 on failure.
    virtual int post() = 0;
    virtual int value() = 0;
};

}  // namespace Tavro
