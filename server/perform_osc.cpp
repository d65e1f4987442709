#include "server/perform_osc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/services/ring_log.h"
#include "osc/src/osc/wire_predicates.h"
#include "platform/printable_text.h"
#include "server/bundle_limit_answers.h"
#include "server/command_library.h"
#include "server/osc_bytes.h"
#include "server/world.h"

namespace orvane {

namespace {

using osc_bytes::FixedArgumentBytes;
using osc_bytes::OscStringEnd;
using osc_bytes::ReadDouble;
using osc_bytes::ReadFloat;
using osc_bytes::ReadInt32;
using osc_bytes::ReadInt64;

// Bounded line under construction for the dump.
class LineBuffer {
 public:
  LineBuffer(char* buf, int32_t capacity) : mBuf(buf), mCap(capacity) { mBuf[0] = '\0'; }
  int32_t length() const { return mLen; }
  const char* text() const { return mBuf; }
  // Something did not fit whole.
  bool cut() const { return mCut; }
  void append(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (mLen >= mCap - 1) {
      mCut = true;
      return;
    }
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(mBuf + mLen, static_cast<size_t>(mCap - mLen), fmt, args);
    va_end(args);
    if (n >= mCap - mLen) mCut = true;
    if (n > 0) mLen = (mLen + n < mCap - 1) ? mLen + n : mCap - 1;
  }
  // len bytes of a client's text, stopping at a zero byte, with its control
  // bytes escaped.
  void appendText(const char* s, int64_t len) {
    const size_t n = strnlen(s, static_cast<size_t>(len > 0 ? len : 0));
    const size_t room = static_cast<size_t>(mCap - 1 - mLen);
    const size_t written = platform::writePrintable(std::string_view(s, n), mBuf + mLen, room);
    // It stops only before an escape or a byte that does not fit.
    if (n > 0 && room - written < 4) mCut = true;
    mLen += static_cast<int32_t>(written);
    mBuf[mLen] = '\0';
  }

 private:
  char* mBuf;
  int32_t mCap;
  int32_t mLen = 0;
  bool mCut = false;
};

constexpr int32_t kDumpLineBytes = 1024;
constexpr int32_t kDumpListLimit = 960;
constexpr int32_t kHexLineBytes = 512;

// The message's address and arguments, "[ " and all but the closing "]", as
// far as the line takes them: no argument starts past listLimit. False when
// some did not fit.
bool DescribeInto(LineBuffer& line, int32_t listLimit, int32_t size, const char* data) {
  line.append("[ ");
  const char* end = data + size;
  const char* args;
  if (data[0] == '\0') {
    if (size >= 4) line.append("%d", ReadInt32(data));
    args = size >= 4 ? data + 4 : end;
  } else {
    const char* addrEnd = OscStringEnd(data, end);
    line.append("\"");
    line.appendText(data, (addrEnd ? addrEnd : end) - data);
    line.append("\"");
    args = addrEnd ? addrEnd : end;
  }
  if (args < end && args[0] == ',') {
    const char* tagsEnd = OscStringEnd(args, end);
    const char* tags = args + 1;
    const char* tagLimit = tagsEnd ? tagsEnd : end;
    const char* p = tagsEnd ? tagsEnd : end;
    const char* t = tags;
    for (; t < tagLimit && *t != '\0' && p < end && line.length() < listLimit; ++t) {
      const int64_t left = end - p;
      switch (*t) {
        case 'i':
          if (left < 4) {
            p = end;
            break;
          }
          line.append(", %d", ReadInt32(p));
          p += 4;
          break;
        case 'f':
          if (left < 4) {
            p = end;
            break;
          }
          line.append(", %g", static_cast<double>(ReadFloat(p)));
          p += 4;
          break;
        case 'd':
          if (left < 8) {
            p = end;
            break;
          }
          line.append(", %g", ReadDouble(p));
          p += 8;
          break;
        case 'h':
          if (left < 8) {
            p = end;
            break;
          }
          line.append(", %lld", static_cast<long long>(ReadInt64(p)));
          p += 8;
          break;
        case 's': {
          const char* next = OscStringEnd(p, end);
          if (!next) {
            p = end;
            break;
          }
          line.append(", \"");
          line.appendText(p, next - p);
          line.append("\"");
          p = next;
          break;
        }
        case 'b': {
          if (left < 4) {
            p = end;
            break;
          }
          const int32_t n = ReadInt32(p);
          if (n < 0 || n > left - 4) {
            p = end;
            break;
          }
          line.append(", DATA[%zu]", static_cast<size_t>(n));
          p += 4 + ((static_cast<int64_t>(n) + 3) & ~int64_t{3});
          if (p > end) p = end;
          break;
        }
        case 'T': line.append(", true"); break;
        case 'F': line.append(", false"); break;
        case 'N': line.append(", nil"); break;
        case '[': line.append(", ["); break;
        case ']': line.append(" ]"); break;
        default: {
          line.append(", ?");
          const int32_t skip = FixedArgumentBytes(*t);
          if (skip < 0 || skip > left)
            p = end;
          else
            p += skip;
          break;
        }
      }
    }
    const bool unread = t < tagLimit && *t != '\0' && p < end;
    return !unread && !line.cut();
  }
  const char* p = args;
  for (; end - p >= 4 && line.length() < listLimit; p += 4) line.append(", %d", ReadInt32(p));
  return end - p < 4 && !line.cut();
}

void DumpParsed(int32_t size, const char* data, const char* prefix) {
  char buf[kDumpLineBytes];
  // Room kept back for the closing " ]\n".
  LineBuffer line(buf, kDumpLineBytes - 3);
  line.append("%s", prefix ? prefix : "");
  (void)DescribeInto(line, kDumpListLimit, size, data);
  std::memcpy(buf + line.length(), " ]\n", 4);
  ring_log_text(buf, line.length() + 3);
}

void DumpHex(int32_t size, const char* data) {
  char buf[kHexLineBytes];
  LineBuffer line(buf, kHexLineBytes);
  line.append("OSC HEX (%d bytes): ", size);
  const int32_t shown = size < 64 ? size : 64;
  for (int32_t i = 0; i < shown && line.length() < 508; ++i) line.append("%02x ", static_cast<unsigned char>(data[i]));
  if (size > 64) line.append("...");
  line.append("\n");
  ring_log_text(buf, line.length());
}

}  // namespace

int32_t OscMessage_Describe(int32_t size, const char* data, char* out, int32_t capacity) {
  constexpr int32_t kCut = 4;    // " ..."
  constexpr int32_t kClose = 2;  // " ]"
  if (!out || capacity < 1) return 0;
  out[0] = '\0';
  // Room for "[ ... ]" at least.
  if (!data || size < 1 || capacity < 2 + kCut + kClose + 1) return 0;
  LineBuffer line(out, capacity - kClose);
  const int32_t cutAt = capacity - kClose - kCut - 1;
  int32_t n = 0;
  // Arguments go on while the line has room; the cut below takes back
  // what passes cutAt.
  if (DescribeInto(line, capacity - kClose - 1, size, data)) {
    n = line.length();
  } else {
    // Cut after the last argument that fits whole: a number cut short would
    // name another.
    n = std::min(line.length(), cutAt);
    while (n > 1 && out[n] != ',') --n;
    if (n <= 1) n = 1;  // "["
    std::memcpy(out + n, " ...", kCut);
    n += kCut;
  }
  std::memcpy(out + n, " ]", kClose + 1);
  return n + kClose;
}

void OscMessage_Dump(int32_t mode, int32_t size, const char* data, const char* prefix) {
  if (!data || size < 1) return;
  if (mode & 1) DumpParsed(size, data, prefix);
  if (mode & 2) DumpHex(size, data);
}

// ---------------------------------------------------------------------------
// Performing

int32_t PerformOSCMessage(World* world, int32_t size, const char* data, const ReplyRoute* route) {
  if (!world) {
    ring_log("ERROR: PerformOSCMessage called with null World");
    return 1;
  }
  if (!data) {
    ring_log("ERROR: PerformOSCMessage called with null data");
    return 1;
  }
  if (size < 1 || size > kMaxOscPacketBytes) {
    ring_log("ERROR: PerformOSCMessage invalid size: %d", size);
    return 1;
  }
  if (!CommandLibrary_Exists()) {
    ring_log("ERROR: PerformOSCMessage called before the command library exists");
    return 1;
  }
  if (world->mDumpMode != 0) OscMessage_Dump(world->mDumpMode, size, data, "dumpOSC: ");

  const MessageCommand named =
      CommandLibrary_FindForMessage(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(size));
  if (named.nameBytes == 0) {
    if (data[0] == '\0') {
      ring_log("ERROR: Integer command too short: %d bytes", size);
    } else {
      // An unterminated address would need at least one more word than the data hold.
      ring_log("ERROR: Invalid command name length: %d (data size: %d)", (size / 4 + 1) * 4, size);
    }
    return 1;
  }
  if (!named.command) {
    OscMessage_Dump(1, size, data, "Command not found: ");
    return kErr_NoSuchCommand;
  }
  static const ReplyRoute kNoRoute{};
  return named.command->Perform(world, named.argumentSize, named.argumentBytes, route ? route : &kNoRoute);
}

void PerformOSCBundleTop(World* world, const OscPacket* packet) { PerformOSCBundle(world, packet, 0); }

namespace {

// Whether a bundle performed within the packet being performed had more
// elements than are performed.
thread_local bool gBundleLimitHit = false;

void PerformBundleElements(World* world, const OscPacket* packet, int32_t depth);

}  // namespace

void PerformOSCBundle(World* world, const OscPacket* packet, int32_t depth) {
  if (depth != 0) {
    PerformBundleElements(world, packet, depth);
    return;
  }
  // The top bundle answers what its bundles did not perform once they have
  // run; a completion message's bundle inside it answers its own.
  const bool outer = std::exchange(gBundleLimitHit, false);
  PerformBundleElements(world, packet, 0);
  if (gBundleLimitHit && packet && packet->mData)
    Bundle_AnswerPastTheLimit(packet->mData, packet->mSize, &packet->mReplyRoute);
  gBundleLimitHit = outer;
}

namespace {

void PerformBundleElements(World* world, const OscPacket* packet, int32_t depth) {
  if (depth > kMaxBundleDepth) {
    ring_log("ERROR: Bundle nesting too deep (%d > %d), skipping", depth, kMaxBundleDepth);
    return;
  }
  if (!world) {
    ring_log("ERROR: PerformOSCBundle called with null World");
    return;
  }
  if (!packet || !packet->mData) {
    ring_log("ERROR: PerformOSCBundle called with null packet/data");
    return;
  }
  const int32_t size = packet->mSize;
  if (size < 16) {
    ring_log("ERROR: Bundle too small: %d bytes (min 16)", size);
    return;
  }
  if (size > kMaxOscPacketBytes) {
    ring_log("ERROR: Bundle too large: %d bytes", size);
    return;
  }

  const char* p = packet->mData + 16;
  const char* const end = packet->mData + size;
  int32_t count = 0;
  while (p < end && count < kMaxBundleElements) {
    const long left = static_cast<long>(end - p);
    if (left < 4) {
      ring_log("ERROR: Bundle truncated at message %d (need 4 bytes, have %ld)", count, left);
      break;
    }
    const int32_t elemSize = ReadInt32(p);
    if (elemSize <= 0) {
      ring_log("ERROR: Invalid message size %d at message %d", elemSize, count);
      break;
    }
    if (elemSize > kMaxOscPacketBytes) {
      ring_log("ERROR: Message %d too large: %d bytes", count, elemSize);
      break;
    }
    if (elemSize > left - 4) {
      ring_log("ERROR: Message %d overflows bundle (size=%d, avail=%ld)", count, elemSize, left - 4);
      break;
    }
    const char* elem = p + 4;
    if (osc_codec::begins_with_bundle_name(elem, static_cast<uint64_t>(elemSize), 8)) {
      OscPacket inner{elem, elemSize, packet->mReplyRoute};
      PerformOSCBundle(world, &inner, depth + 1);
    } else {
      PerformOSCMessage(world, elemSize, elem, &packet->mReplyRoute);
    }
    p = elem + elemSize;
    ++count;
  }
  if (count == kMaxBundleElements) {
    ring_log("WARNING: Bundle hit message limit (%d)", kMaxBundleElements);
    if (p < end) gBundleLimitHit = true;
  }
  world->mBundleFailReplies = 0;
}

}  // namespace

namespace {
// Completion messages being performed inside one another. A completion
// message may carry a command whose own completion message carries another;
// without a bound a client could nest them until the audio thread's stack
// runs out. Counted per thread: only the audio thread performs in the
// engine, but tests and tools may run Worlds on threads of their own.
thread_local int32_t gCompletionDepth = 0;
}  // namespace

int32_t PerformCompletionMsg(World* world, const OscPacket* packet) {
  if (!packet || !packet->mData || packet->mSize < 1) {
    ring_log("PerformCompletionMsg: empty completion message");
    return 0;
  }
  if (gCompletionDepth >= kMaxCompletionDepth) {
    ring_log("ERROR: Completion message nesting too deep (%d > %d), skipping", gCompletionDepth + 1,
             kMaxCompletionDepth);
    return 0;
  }
  ++gCompletionDepth;
  if (packet->mSize >= 16 && std::memcmp(packet->mData, "#bun", 4) == 0) {
    PerformOSCBundle(world, packet, 0);
  } else {
    PerformOSCMessage(world, packet->mSize, packet->mData, &packet->mReplyRoute);
  }
  --gCompletionDepth;
  return 0;
}

}  // namespace orvane
