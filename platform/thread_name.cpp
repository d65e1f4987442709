/*
 * Labels the calling thread, cutting the name first because the system refuses longer ones
 * outright.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace orvane::platform {

void setCurrentThreadName(const char* name) {
  const std::string cut = std::string(name).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace orvane::platform
