// Server-level commands: client registration ("notify"), reports ("status",
// "rtMemoryStatus", "version", "superclock_get"), "sync", "quit", message
// printing and failure answering ("dumpOSC", "error"), and the doors to
// plug-in and unit commands ("cmd", "u_cmd").
//
// Audio thread only.
#pragma once

#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;

int32_t Cmd_notify(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_status(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_quit(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_sync(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_rtMemoryStatus(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_version(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_superclock_get(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_dumpOSC(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_error(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
