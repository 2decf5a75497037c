// The protocol layer's shared state: the one session of the process and the
// table of requests in flight. Both are safe for concurrent use; each guards
// itself with its own mutex and calls nothing outside while holding it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "serving/message_handler.h"
#include "serving/work_queue.h"

namespace quillory {

inline constexpr std::size_t kNotificationQueueCapacity = 100;
// The one session of the process: the transport is stdio.
inline constexpr std::string_view kSessionID = "stdio";

// What the session has recorded; nothing in serving depends on it.
struct SessionRecord {
  std::string ID{kSessionID};
  bool Registered = false;
  bool Initialized = false;
  json::value ClientInfo;          // null until recorded
  json::value ClientCapabilities;  // null until recorded
  std::string NegotiatedVersion;   // set by initialize
  std::string LogLevel;            // "error" once initialized
};

class Session {
 public:
  void registerWriter(MessageWriter writer);
  void unregister();

  // The writer of the registered session, if there is one.
  std::optional<MessageWriter> writer() const;

  // Records client info (when not null) and capabilities, and marks the
  // session initialized.
  void initialize(json::value clientInfo, json::value clientCapabilities);
  void setNegotiatedVersion(std::string version);

  SessionRecord record() const;
  WorkQueue<json::value>& notifications() { return notifications_; }

 private:
  mutable std::mutex mutex_;
  SessionRecord record_;
  std::optional<MessageWriter> writer_;
  WorkQueue<json::value> notifications_{kNotificationQueueCapacity};
};

// Maps a request's key to the stop source of its context while it is handled.
// Several requests may share a key; each entry belongs to the request that
// made it.
class InFlightTable {
 public:
  using Entry = std::multimap<std::string, std::stop_source>::iterator;

  Entry insert(std::string key, std::stop_source source);
  // Removes the entry insert() returned, and nothing else.
  void remove(Entry entry);
  // Stops the context of every request entered under key; the entries stay
  // until their requests end. False when there is none.
  bool cancel(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::multimap<std::string, std::stop_source> entries_;
};

}  // namespace quillory
