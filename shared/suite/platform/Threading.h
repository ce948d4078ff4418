#pragma once

// Everything threads need in one include: locks, the lock guard, semaphores, threads, runnables,
// the thread factory interface and its POSIX implementation.
#include "platform/ILock.h"
#include "platform/ISemaphore.h"
#include "platform/IThread.h"
#include "platform/IThreadFactory.h"
#include "platform/PosixLock.h"
#include "platform/PosixSemaphore.h"
#include "platform/PosixThread.h"
#include "platform/PosixThreadFactory.h"
#include "platform/Runnable.h"
#include "platform/ScopedLock.h"
#include "platform/StartThread.h"
