// The threads of server mode and what guards each object they share.
//
// Threads:
//   main          builds the tool registry, then runs the reading loop: reads
//                 stdin and hands every message to Protocol::accept(), one at
//                 a time in arrival order; runs any tool call that finds the
//                 queue full, and the queued calls a cancellation takes out of
//                 the queue (run at once with their context stopped).
//   signal        one watcher (SignalWatcher): turns the first SIGINT or
//                 SIGTERM into a stop of the root stop source. The signals are
//                 blocked on main before any other thread starts, so every
//                 thread inherits the mask and only the watcher receives them.
//                 The stop's callbacks run on it.
//   tool workers  kToolWorkers threads popping accepted tool calls from the
//                 tool-call queue, running them (Protocol::call) and writing
//                 their replies.
//   notifier      one thread draining the session's notification queue.
// No thread waits for a held subscriptions/listen: it is an entry of the
// Protocol whose stop callback writes its answer on the thread that stops it
// (the reading loop for a cancellation, the signal watcher for the stop of
// the server, main when the session ends).
// Threads that libraries start (curl's resolver) are started from these and
// inherit the blocked mask too.
//
// Faults: each thread catches what escapes at its top. The workers and the
// notifier log it with their log lines and end serving with it as the result;
// the reading loop logs it as a read or handling error; the watcher logs it
// and stops serving; main catches whatever is left and prints "Error: ".
//
// Shared objects and their guards (one mutex each, never two held at once,
// no call out under any of them):
//   tool-call queue       WorkQueue's own mutex. A cancelled call is taken out
//                         under it, so it is either popped by a worker or
//                         answered by the reading loop, once.
//   notification queue    WorkQueue's own mutex (owned by the Protocol).
//   session record        Protocol's SessionMutex, with the session's writer.
//   requests in flight    Protocol's InFlightMutex; several entries may share
//                         a key, each removed only by its request (a tool call
//                         has one from accept() until it is answered or
//                         dropped); contexts are stopped after the lock is
//                         released.
//   held listens          ListenMutex guards the list (and each entry's Armed
//                         flag), AnsweredMutex the chain of answered ones
//                         that the handling of later messages frees.
//   standard output       LineWriter's mutex; held only for the write of one
//                         line (with any lines the reading loop gathered
//                         before it). Nothing is encoded under it but a tool
//                         reply's text, escaped a chunk at a time between
//                         writes so that no copy of the whole reply is made.
//                         It also guards those gathered lines. A write that waits for
//                         the pipe also watches the serving stop and gives up
//                         LineWriter::kStopGrace after it.
//   standard error        base/log's mutex; only logLine and writeStandardError
//                         write there.
//   root stop source      std::stop_source is safe for concurrent use; the
//                         serving stop source (StdioServer) follows it and
//                         also fires on a fault; every request's stop token
//                         derives from that one.
//   faults                StdioServer's and SignalWatcher's own mutexes.
//   Protocol              safe for concurrent use: main accepts messages
//                         while the workers run calls; each of its objects
//                         above has its own guard.
//   tool registry         filled on main before serving, read-only afterwards;
//                         its shared mutex guards the entries and the kept
//                         encoding of the listing.
#pragma once

#include <cstddef>

namespace quillory {

inline constexpr std::size_t kToolWorkers = 5;
inline constexpr std::size_t kToolQueueCapacity = 100;

}  // namespace quillory
