#pragma once

#include <string>

#include "BuildSettings.h"

namespace Tavro::CLI {

// Registered with atexit and as the terminate handler; does nothing.
void exitHandler();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that no file or socket
// the program opens later takes the number of a standard stream (a result written to "standard
// output" would otherwise go to whatever holds descriptor 1). False when /dev/null cannot be
// opened. `nullDevice` is the device opened; tests name one that does not exist.
bool openMissingStandardStreams(const char* nullDevice = "/dev/null");

// Runs by itself before any static initialiser of a program that links runProgram: opens the
// missing standard streams, and ends the process with kOutputFailedStatus when it cannot, without
// touching a stream (none is constructed yet).
void openMissingStandardStreamsOrEnd(const char* nullDevice = "/dev/null");

}  // namespace Tavro::CLI

namespace Tavro::Linkgauge {

// The whole program as main runs it: logger, options, console buffering, the legacy test's table,
// the application event handler, then one Runner against `defaultConfigLocation` (unless the
// options name another). Returns 0 after a run and 1 when memory runs out at start, for the
// caller to end with (endProcess, which checks that the output was written); every other way out
// is an endProcess deeper down. `webHost` is the host whose route names the device.
int runProgram(int argc, char** argv, const std::string& defaultConfigLocation,
               const std::string& webHost = BuildSettings::kWebHost);

}  // namespace Tavro::Linkgauge
