// The messaging library's process-wide set-up, done once. czmq sets itself up on the first
// socket or actor a process makes (and on the first change of a setting), and that set-up has no
// guard of its own: two threads that make their first sockets at once both run it, and czmq
// aborts the process. So every part of the library that makes a czmq socket or actor, or changes
// a czmq setting, calls zSystem_setUp first, whichever thread it runs on.
//
// The set-up is what the first socket's would have been, no earlier: czmq's SIGINT and SIGTERM
// handlers, and czmq's end at the process's exit. A process that makes no socket sets nothing up.
#pragma once

// Sets czmq up the first time; any later call, from any thread, returns once that is done.
void zSystem_setUp();
