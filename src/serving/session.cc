#include "serving/session.h"

#include <utility>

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

void InFlightTable::insert(const std::string& key, std::stop_source source) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, std::move(source));
}

void InFlightTable::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

bool InFlightTable::cancel(const std::string& key) {
  std::stop_source source;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    source = std::move(it->second);
    entries_.erase(it);
  }
  // Stop callbacks run here, outside the lock.
  source.request_stop();
  return true;
}

std::size_t InFlightTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillory
