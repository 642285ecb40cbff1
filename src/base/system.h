// The few calls of the program's own processes, descriptors and threads that
// Linux offers in a form of its own: system_linux.cpp has Linux's,
// system_portable.cpp the POSIX forms (with macOS's where it has a better
// one). CMake builds one of the two.
#pragma once

#include <spawn.h>

namespace quillery {

// A pipe whose ends are both close-on-exec.
bool pipeCloseOnExec(int ends[2]);

// Closes every descriptor from 3 up to `limit` in a forked child
// (async-signal-safe).
void closeDescriptorsAbove2(int limit);

// Makes a spawned child start with no descriptors but those the file actions
// name, where the system can (a flag added to `flags`, or an action added);
// false when an action could not be added.
bool spawnClosesTheRest(posix_spawn_file_actions_t* actions, short* flags);

// Puts the calling thread below the ordinary threads of the system.
void yieldToOthers();

}  // namespace quillery
