/*
 * Keeps the session's record and writer, and the table through which a cancellation reaches
 * requests in flight. Session's methods copy state in or out under one mutex, so the caller of
 * writer() writes with its own copy after the lock is released. A request enters the table with
 * insert(), may be stopped by cancel(), and leaves through remove() with the iterator insert()
 * returned.
 */
#include "serving/session.h"

#include <utility>
#include <vector>

namespace quillory {

void Session::registerWriter(MessageWriter writer) {
  std::lock_guard lock(mutex_);
  record_.Registered = true;
  writer_ = std::move(writer);
}

void Session::unregister() {
  std::lock_guard lock(mutex_);
  record_.Registered = false;
  writer_.reset();
}

std::optional<MessageWriter> Session::writer() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

void Session::initialize(json::value clientInfo, json::value clientCapabilities) {
  std::lock_guard lock(mutex_);
  if (!clientInfo.is_null()) record_.ClientInfo = std::move(clientInfo);
  record_.ClientCapabilities = std::move(clientCapabilities);
  // A repeated initialize still replaces the capabilities, even with null, but leaves the log
  // level alone.
  if (!record_.Initialized) {
    record_.Initialized = true;
    record_.LogLevel = "error";
  }
}

void Session::setNegotiatedVersion(std::string version) {
  std::lock_guard lock(mutex_);
  record_.NegotiatedVersion = std::move(version);
}

SessionRecord Session::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

InFlightTable::Entry InFlightTable::insert(std::string key, std::stop_source source) {
  std::lock_guard lock(mutex_);
  // Multimap iterators survive other insertions and removals, so a request can hold its entry
  // until it ends.
  return entries_.emplace(std::move(key), std::move(source));
}

void InFlightTable::remove(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.erase(entry);
}

bool InFlightTable::cancel(const std::string& key) {
  // Copies share their stop state, so stopping one works even if its entry is removed meanwhile.
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = entries_.equal_range(key);
    for (auto it = first; it != last; ++it) sources.push_back(it->second);
  }
  // Stop callbacks run here, outside the lock.
  for (std::stop_source& source : sources) source.request_stop();
  return !sources.empty();
}

std::size_t InFlightTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillory
