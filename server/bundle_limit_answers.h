// What a bundle holds past its element limit: the performer performs its
// first kMaxBundleElements elements and answers, once they have run, each
// message past them whose sender waits for an answer, so that a "/sync" or a
// load there is not waited for in vain.
#pragma once

#include <cstdint>

#include "server/reply_route.h"

namespace orvane {

// Answers "/fail" <command> "not performed: a bundle performs its first 256
// elements" [its first int] through route for each message past the
// element limit of a bundle in the packet (size bytes) whose command always
// answers. Audio thread, like the performer; allocates nothing.
void Bundle_AnswerPastTheLimit(const char* data, int32_t size, const ReplyRoute* route);

}  // namespace orvane
