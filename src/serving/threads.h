// The threads of server mode and what guards each object they share.
//
// Threads:
//   main          builds the server, then runs the reading loop: reads stdin,
//                 handles every message except queued tool calls, one at a
//                 time in arrival order, and any tool call that finds the
//                 queue full.
//   signal        one watcher (SignalWatcher): turns the first SIGINT or
//                 SIGTERM into a stop of the root stop source. The signals are
//                 blocked on main before any other thread starts, so every
//                 thread inherits the mask and only the watcher receives them.
//   tool workers  kToolWorkers threads popping tools/call messages from the
//                 tool-call queue and writing their replies.
//   notifier      one thread draining the session's notification queue.
//   held listens  the Protocol answers a granted subscriptions/listen on a
//                 thread of its own, so that the reading loop goes on; it
//                 writes through the session's writer and is ended by
//                 unregisterSession.
// Threads that libraries start (curl's resolver) are started from these and
// inherit the blocked mask too.
//
// Shared objects and their guards (one mutex each, never two held at once,
// no call out under any of them):
//   tool-call queue       WorkQueue's own mutex.
//   notification queue    WorkQueue's own mutex (owned by the MessageHandler).
//   standard output       LineWriter's mutex; held only for the write of one
//                         encoded line (with any lines the reading loop
//                         gathered before it), never while encoding. It also
//                         guards those gathered lines.
//   standard error        base/log's mutex; only logLine writes there.
//   root stop source      std::stop_source is safe for concurrent use; every
//                         request's stop token derives from it.
//   MessageHandler        safe for concurrent use by its own contract; called
//                         from main and the workers at once.
//   tool registry         filled on main before serving, read-only afterwards;
//                         its shared mutex guards the entries and the kept
//                         encoding of the listing.
#pragma once

#include <cstddef>

namespace quillory {

inline constexpr std::size_t kToolWorkers = 5;
inline constexpr std::size_t kToolQueueCapacity = 100;

}  // namespace quillory
