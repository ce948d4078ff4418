#pragma once

namespace Tavro {

// The lock order of the engine and the program, written once. Every engine lock is an ILock made
// with its level (IThreadFactory::createLock); a thread that holds locks may take another only at
// a later level than every lock it holds, or take again one it holds (every ILock is recursive).
// Two different locks of one level are held together only where lockLevelNests says so. In a
// debug build ScopedLock checks this on every lock and aborts with both levels named when a
// thread takes a lock against it.
//
//   level                 locks                                   why here
//   Stage                 ThreadedStage                           starts, stops and reports the
//                                                                 stage; completion and a final
//                                                                 error reach the suite and the
//                                                                 listener (which may start the
//                                                                 next stage) while it is held.
//                                                                 Nests: the ended stage's lock,
//                                                                 then the next stage's
//   Companion             StageLoadedLatency, StagePacketLoss,    started, closed and cancelled
//                         PacketLossSuiteOperation                under the stage lock; draw
//                                                                 from the suite under their own
//   Suite                 Suite                                   the stage index, results and
//                                                                 random draws; the suite never
//                                                                 starts or stops a stage while
//                                                                 holding it
//   ConnectionChoice      ConnectionStrategy, ResolverCache       pick or make a server, then
//                                                                 resolve it
//   ServerResolution      SuiteServer                             held for a whole resolution
//   SuiteStatistics       SuiteStats                              writes its stages' records
//                                                                 while held
//   StageStatistics       StageStats (latency, throughput)
//   ConnectionStatistics  ConnectionStats                         a sample tells its aggregate
//                                                                 of the server while held
//   AggregateStatistics   AggregateConnectionStats                copies its connections before
//                                                                 reading them
//   Record                ThroughputCalculator, CommandEncryptor, innermost data: call nothing
//                         RandomBytePool, MeasurementSeries       that locks while held (the
//                                                                 series calls back after
//                                                                 unlocking), except the logger
//   Thread                PosixThread's handle                    a thread's start and join
//   Console               CLILogger (shared by the outputters),   the end of every path: a log
//                         DefaultLogger                           line may be written under any
//                                                                 lock above
//
// Plain std::mutex locks (a listener pointer, a socket pointer, a collected reply) are leaves:
// nothing but a log line is done while one is held, so they stand outside this table.
enum class LockLevel : int {
    Stage = 1,
    Companion,
    Suite,
    ConnectionChoice,
    ServerResolution,
    SuiteStatistics,
    StageStatistics,
    ConnectionStatistics,
    AggregateStatistics,
    Record,
    Thread,
    Console,
};

// The level's name as in the table ("Stage", "Console").
const char* lockLevelName(LockLevel level);

// Whether a lock of the level may be taken while another lock of the same level is held.
bool lockLevelNests(LockLevel level);

}  // namespace Tavro
