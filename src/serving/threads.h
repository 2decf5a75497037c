// The threads of server mode and what guards each object they share.
//
// Threads:
//   main          builds the tool registry, then runs the reading loop: hands
//                 every message from stdin to Protocol::accept(), one at a time
//                 in arrival order; runs a tool call that finds the queue full,
//                 and the queued calls a cancellation takes out (their context
//                 stopped).
//   signal        the SignalWatcher: the first SIGINT or SIGTERM stops the root
//                 stop source, whose callbacks run on it. Both signals are
//                 blocked on main before any other thread starts, so every
//                 thread inherits the mask (those libraries start too, such as
//                 curl's resolver) and only the watcher receives them.
//   tool workers  kToolWorkers threads running the queued calls
//                 (Protocol::call) and writing their replies.
//   notifier      drains the session's notification queue.
// Workers and notifier end with the serving stop. A held subscriptions/listen
// has no thread: its stop callback writes the answer on the thread that stops
// it (the reading loop for a cancellation, the watcher for the stop of the
// server, main when the session ends).
//
// All of them but main are joined before serveStdio() returns, however it is
// left (after a stop, which aborts their requests in flight, or once their
// calls end), so none is inside the transport after it.
//   lookup reaper the transport's own thread, started by the first request
//                 stopped during its name lookup: it waits for each such
//                 lookup to end on libcurl's resolver thread (up to the
//                 resolver's whole timeout) before the connection is pooled
//                 again. Never joined: main never destroys the transport, so
//                 that no exit waits for a lookup nobody needs any more.
//
// Faults: each thread catches what escapes at its top. Workers and notifier
// log it with their log lines and end serving with it as the result; the
// reading loop logs it as a read or handling error; the watcher logs a failed
// poll and stops serving; main prints "Error: " for whatever is left.
//
// Shared objects and their guards (one mutex each, never two held at once,
// no call out under any of them):
//   tool-call queue     WorkQueue's own mutex; a cancelled call is taken out
//                       under it, so a worker or the reading loop answers it,
//                       once.
//   notification queue  WorkQueue's own mutex (the Protocol owns the queue).
//   session writer      Protocol's SessionMutex.
//   requests in flight  Protocol's InFlightMutex; entries may share a key (the
//                       printed id), each removed only by its request (a tool call's lives from
//                       accept() until it is answered or dropped); contexts are
//                       stopped after the lock is released.
//   held listens        Protocol's ListenMutex guards the held ones and the
//                       answered ones, which the next cancellation or listen
//                       frees (a callback cannot free its own request).
//   standard output     LineWriter's mutex, which also guards the lines the
//                       reading loop gathered; held for the write of one line
//                       (after the gathered ones). Only a tool reply's text is
//                       encoded under it, a chunk at a time between writes, so
//                       that no copy of the whole reply is made. A write that
//                       waits for the pipe gives up LineWriter::kStopGrace
//                       after the serving stop.
//   standard error      base/log's mutex; only logLine and writeStandardError
//                       write there.
//   stop sources        safe for concurrent use. The serving stop source
//                       (StdioServer) follows the root one and also fires on a
//                       fault; every request's stop token derives from it.
//   faults              StdioServer's own mutex; the watcher's fault is read
//                       after its thread is joined.
//   Protocol            safe for concurrent use: each of its objects above has
//                       its own guard.
//   tool registry       no guard: filled on main before any serving thread
//                       starts and never changed afterwards.
#pragma once

#include <cstddef>

namespace quillory {

inline constexpr std::size_t kToolWorkers = 5;
inline constexpr std::size_t kToolQueueCapacity = 100;

}  // namespace quillory
