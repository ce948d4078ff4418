#pragma once

namespace Tavro {

// The one way the program ends, whatever thread ends it and why.
//
// The rule: nothing calls exit, _exit, _Exit or quick_exit but the functions here. Any thread may end the
// process, an engine thread included (a stage error, an uncaught exception in a thread body, lost
// output), and it does so while other engine threads still run: they keep logging, writing JSON,
// reading the options and the settings. exit destroys static objects under them, so every
// process-wide object that a thread can touch (loggers and their holders, the current outputter,
// the options, the settings store, constant tables and texts) is allocated once and never
// destroyed: a static reference to a heap object, not a static object. Two real races came from
// forgetting this.
//
// endProcess flushes standard output and standard error (C stdio and the iostreams over them).
// With a status of 0 it also checks standard output: a program that ends without error must have
// printed what was asked for, so a failed write or flush of standard output (a full disk, a closed
// pipe) becomes kOutputFailedStatus with one error line on standard error. Then it calls exit once.
// A later call, from another thread or from an exit handler, waits until the first has flushed
// and ends at once (_Exit) with the first status, or with its own when the first was 0.
[[noreturn]] void endProcess(int status);

// For the start-up code that runs before the standard streams are constructed: ends with
// `status` at once, touching no stream (a flush there would use an object that does not exist
// yet) and running no exit handler. Nothing has been written by then, so nothing is lost.
[[noreturn]] void endProcessBeforeStreams(int status);

// The status of a run whose output could not be written: that of a failed run.
inline constexpr int kOutputFailedStatus = 2;

// For the writer that found standard output losing text: one error line ("Error: cannot write to
// standard output", with the system's text for `error` when not 0) on standard error, then
// endProcess(kOutputFailedStatus).
[[noreturn]] void endProcessForLostOutput(int error);

}  // namespace Tavro
