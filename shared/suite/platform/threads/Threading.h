#pragma once

// Everything threads need in one include: locks, the lock guard, semaphores, threads, runnables,
// the thread factory interface and its POSIX implementation.
#include "platform/threads/ILock.h"
#include "platform/threads/ISemaphore.h"
#include "platform/threads/IThread.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/PosixSemaphore.h"
#include "platform/threads/PosixThread.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/threads/Runnable.h"
#include "platform/threads/ScopedLock.h"
#include "platform/threads/StartThread.h"
