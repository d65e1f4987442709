// The process-wide application name, and the older names of the two loggers
// (engine/services/ring_log.h, platform/host_log.h), which forward to them
// while their callers move over.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "engine/services/ring_log.h"

namespace orvane {

int32_t engine_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int32_t engine_vlog(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
int32_t engine_vlog_entry(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
int32_t engine_debug_text(const char* text, int32_t length);
void post_debug_text(const char* text, int32_t length);

// Process-wide application name: "Orvane" unless the host set another.
const char* app_name();
// Host at boot: a non-empty name replaces the current one; empty is ignored.
void set_app_name(const std::string& name);

void engineLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void stderrLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool engine_log_quiet();

}  // namespace orvane
