#include "platform/threads/PosixThread.h"

#include <exception>
#include <iostream>

#include "platform/errors/Error.h"
#include "platform/log/FatalError.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"

namespace Tavro::Posix {

namespace {

struct EntryCall {
    ThreadEntry entry;
    void* argument;
};

// Every thread of the program starts here. An exception that left a thread body would
// terminate the process with SIGABRT; it ends it with the fatal report's status instead, so the
// documented exit statuses hold whatever a thread does.
void* guardedEntry(void* holder)
{
    const EntryCall call = *static_cast<EntryCall*>(holder);
    delete static_cast<EntryCall*>(holder);
    try {
        return call.entry(call.argument);
    } catch (const std::exception& error) {
        TAVRO_LOG(LogLevel::Error, "Thread ended by an exception: %s", error.what());
    } catch (...) {
        TAVRO_LOG(LogLevel::Error, "%s", "Thread ended by an exception of unknown type");
    }
    reportFatalError("30", "Uncaught exception in a thread", "Thread");
}

}  // namespace

Thread::Thread(ThreadEntry entry, void* argument) : Thread(entry, argument, &pthread_create) {}

Thread::Thread(ThreadEntry entry, void* argument, CreateFunction create)
    : m_lock(std::make_shared<Lock>(LockLevel::Thread))
{
    auto* call = new EntryCall{entry, argument};
    const int result = create(&m_handle, nullptr, &guardedEntry, call);
    if (result != 0) {
        delete call;
    }
    if (result == 0) {
        m_joinable = true;
        m_started = true;
    } else {
        m_createError = result;
        TAVRO_LOG(LogLevel::Error, "Cannot create thread: %s", systemErrorText(result).c_str());
    }
}

Thread::~Thread()
{
    ScopedLock guard(m_lock);
    if (!guard.locked()) {
        std::cerr << "Failed to get lock." << std::endl;
    }
    if (m_joinable) {
        pthread_detach(m_handle);
        m_joinable = false;
    }
}

void* Thread::join()
{
    ScopedLock guard(m_lock);
    if (!guard.locked()) {
        std::cerr << "Failed to get lock." << std::endl;
    }
    if (!m_joinable) {
        return nullptr;
    }
    void* result = nullptr;
    if (pthread_join(m_handle, &result) != 0) {
        return nullptr;
    }
    m_joinable = false;
    return result;
}

}  // namespace Tavro::Posix
