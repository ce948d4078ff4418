/*
 * Implements the single exit path with a three-state atomic. The first finish to move g_state from
 * running to flushing flushes the streams, checks standard output and calls exit, after recording
 * its final status in g_firstStatus and setting the state to exiting. Every later finish sleeps
 * until the state is exiting and then ends through _Exit with the recorded status.
 */
#include "platform/process/ProcessEnd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/errors/Error.h"

namespace Tavro {

namespace {

enum : int { kRunning, kFlushing, kExiting };
std::atomic<int> g_state{kRunning};
std::atomic<int> g_firstStatus{0};

void reportLostOutput(int error)
{
    std::string line = "Error: cannot write to standard output";
    if (error != 0) {
        line.append(": ").append(systemErrorText(error));
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] void finish(int status, bool outputLost, int error)
{
    int expected = kRunning;
    // compare_exchange_strong lets exactly one caller win, even when several threads end the
    // process at the same moment.
    if (!g_state.compare_exchange_strong(expected, kFlushing)) {
        // exit may run only once. The first caller's flush holds what this one would write.
        while (g_state.load() != kExiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int first = g_firstStatus.load();
        std::_Exit(first != 0 ? first : status);
    }
    // Standard output first: flushing std::cout flushes it too, and its error would be lost.
    const int flushError = std::fflush(stdout) != 0 ? errno : 0;
    std::cout.flush();
    std::clog.flush();
    // Only a run that is ending with status 0 is turned into a failure; a run already failing
    // keeps its own status.
    if (status == 0 && !outputLost && (flushError != 0 || std::ferror(stdout) || std::cout.fail())) {
        outputLost = true;
        error = flushError;
    }
    if (outputLost) {
        status = kOutputFailedStatus;
        reportLostOutput(error);
    }
    std::cerr.flush();
    std::fflush(stderr);
    // The status is stored before the state, so a waiter that sees kExiting also reads the final
    // status.
    g_firstStatus.store(status);
    g_state.store(kExiting);
    std::exit(status);
}

}  // namespace

void endProcess(int status)
{
    finish(status, false, 0);
}

void endProcessBeforeStreams(int status)
{
    std::_Exit(status);
}

void endProcessForLostOutput(int error)
{
    finish(kOutputFailedStatus, true, error);
}

}  // namespace Tavro
