// The door's exit statuses, each number written here once (kelvora(1)
// states them for callers and hosts).
#ifndef KELVORA_DOOR_EXIT_STATUS_H
#define KELVORA_DOOR_EXIT_STATUS_H

namespace door_exit {

/// The caller chose Quit, or the idle limit ended the session.
constexpr int done = 0;
/// The caller is gone: end of input, a read or write error on the line.
constexpr int caller_gone = 1;
/// An unexpected failure, or a session refused at the start.
constexpr int failed = 2;
/// Fewer than two arguments.
constexpr int usage = 255;

}  // namespace door_exit

#endif
