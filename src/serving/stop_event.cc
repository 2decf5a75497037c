/*
 * Ties a stop token to an eventfd: the callback registered by the constructor records the time and
 * then makes the descriptor readable. With a token that has already fired, it runs inside the
 * constructor.
 */
#include "serving/stop_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

namespace quillory {

StopEvent::StopEvent(std::stop_token stop)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      setupError_(wake_.valid() ? std::nullopt
                                : std::optional<Error>(Error(std::string("eventfd: ") + std::strerror(errno)))),
      onStop_(std::move(stop), std::function<void()>([this] {
                // Stored before the write, so a thread woken by the descriptor already finds
                // fired() true.
                firedAt_.store(Clock::now().time_since_epoch().count());
                const std::uint64_t one = 1;
                if (wake_.valid()) std::ignore = ::write(wake_.get(), &one, sizeof one);
              })) {}

}  // namespace quillory
