// The engine's lines of what its rings refused (platform/drop_count_log.h):
//
//   [orvane] inbound ring full: N command packets dropped   (IN ring, datagrams)
//   [orvane] reply ring full: N replies dropped              (OUT ring)
//   [orvane] control ring full: N control messages dropped   (control ring)
//   [orvane] N notifications dropped: sent slower than made  (the World's rings)
//   [orvane] recording fell behind the disk: N frames dropped (a recording's FIFO)
//   [orvane] scheduler full: N timed messages refused       (the scheduler)
#pragma once

#include "platform/drop_count_log.h"

namespace orvane {

using platform::DropCountFollower;
using platform::DropCountLog;
using platform::DropLineText;

inline constexpr DropLineText kInboundDropText{"[orvane] ", "inbound ring full: ", "command packet", "command packets",
                                               " dropped"};
inline constexpr DropLineText kReplyDropText{"[orvane] ", "reply ring full: ", "reply", "replies", " dropped"};
inline constexpr DropLineText kControlDropText{"[orvane] ", "control ring full: ", "control message",
                                               "control messages", " dropped"};
inline constexpr DropLineText kNotificationDropText{"[orvane] ", "", "notification", "notifications",
                                                    " dropped: sent slower than made"};
inline constexpr DropLineText kScheduleRefusalText{"[orvane] ", "scheduler full: ", "timed message", "timed messages",
                                                   " refused"};
inline constexpr DropLineText kRecordDropText{"[orvane] ", "recording fell behind the disk: ", "frame", "frames",
                                              " dropped"};

}  // namespace orvane
