/*
 * Reads OSC arguments by moving two positions together, one in the data and one in the type tags.
 * init splits the bytes into tags and data; each moving getter then handles the end of the data,
 * untyped words and the tags it accepts, and leaves other tags to skipArgument. Whatever cannot be
 * measured goes to endArguments, which uses up both positions. Strings and blobs are returned as
 * pointers into the caller's bytes, which must outlive their use.
 */
#include "server/osc_arg_reader.h"

#include <cstring>

#include "platform/float_to_int.h"
#include "server/osc_bytes.h"

namespace orvane {

using osc_bytes::FixedArgumentBytes;
using osc_bytes::OscStringEnd;
using osc_bytes::ReadDouble;
using osc_bytes::ReadFloat;
using osc_bytes::ReadInt32;

void OscArgReader::init(const char* bytes, int32_t size) {
  mData = bytes;
  mSize = (bytes && size > 0) ? size : 0;
  mCursor = bytes;
  mEnd = bytes + mSize;
  mTags = nullptr;
  mTagPos = 0;
  mNumTags = 0;
  // The size is tested first, so bytes[0] is not read from null or empty input. Without a leading
  // ',' mTags stays null, which selects untyped reading everywhere else.
  if (mSize == 0 || bytes[0] != ',') return;
  mTags = bytes + 1;
  const char* tagsEnd = OscStringEnd(bytes, mEnd);
  // Unterminated tags leave no room for argument data.
  const char* limit = tagsEnd ? tagsEnd : mEnd;
  // Counts up to the first zero, leaving out the padding: ",if" and its terminator give 2 tags,
  // with the data starting at offset 4.
  mNumTags = static_cast<int32_t>(strnlen(mTags, static_cast<size_t>(limit - mTags)));
  mCursor = limit;
}

// The tag is passed before its data are measured; on failure endArguments overwrites mTagPos
// anyway. A tag of 0, met when data outlast the tags, has no known size and ends the arguments.
void OscArgReader::skipArgument(char tag) {
  ++mTagPos;
  if (tag == 's' || tag == 'S') {
    const char* next = OscStringEnd(mCursor, mEnd);
    if (next)
      mCursor = next;
    else
      endArguments();
    return;
  }
  if (tag == 'b') {
    if (remain() < 4) return endArguments();
    int64_t n = ReadInt32(mCursor);
    // A negative size is taken as an empty blob.
    if (n < 0) n = 0;
    // The size word plus the bytes rounded up to a multiple of 4: n = 5 gives 4 + 8 = 12. In 64
    // bits, rounding a size near INT32_MAX cannot overflow.
    const int64_t total = 4 + ((n + 3) & ~int64_t{3});
    if (total > remain()) return endArguments();
    mCursor += total;
    return;
  }
  const int32_t bytes = FixedArgumentBytes(tag);
  if (bytes < 0 || bytes > remain()) return endArguments();
  mCursor += bytes;
}

void OscArgReader::skipAtEnd() {
  // Without data only an argument that has none can be stepped over; any
  // other tag promises data that are not there, which ends the tags too.
  if (FixedArgumentBytes(nextTag()) == 0)
    ++mTagPos;
  else
    mTagPos = mNumTags;
}

int32_t OscArgReader::nextInt(int32_t defaultValue) {
  if (atEnd()) {
    skipAtEnd();
    return defaultValue;
  }
  if (!mTags) {
    if (remain() < 4) {
      endArguments();
      return defaultValue;
    }
    const int32_t v = ReadInt32(mCursor);
    mCursor += 4;
    return v;
  }
  const char tag = nextTag();
  // With fewer than 4 bytes left this falls through to skipArgument, which ends the arguments.
  if ((tag == 'i' || tag == 'f') && remain() >= 4) {
    const int32_t v = tag == 'i' ? ReadInt32(mCursor) : truncToInt32(ReadFloat(mCursor));
    mCursor += 4;
    ++mTagPos;
    return v;
  }
  // A client that sends an index or id as a double or a 64-bit integer means
  // that number: taking the default instead would address bus, buffer or node
  // 0. A value past 32 bits becomes INT32_MIN, which every range check
  // refuses, as a float past the range does.
  if ((tag == 'd' || tag == 'h') && remain() >= 8) {
    if (tag == 'd') {
      const int32_t v = truncToInt32(ReadDouble(mCursor));
      mCursor += 8;
      ++mTagPos;
      return v;
    }
    // Tag and length were just checked, so the 0 is never returned as a default; the call also
    // does the stepping. A value of 5000000000 then becomes INT32_MIN.
    const int64_t v = nextInt64(0);
    return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : INT32_MIN;
  }
  skipArgument(tag);
  return defaultValue;
}

int64_t OscArgReader::nextInt64(int64_t defaultValue) {
  if (mTags && nextTag() == 'h' && remain() >= 8) {
    // Each half goes through uint32_t so that a low word with its top bit set is not sign-extended
    // over the high one: words 0 and 0xFFFFFFFF give 4294967295, not -1.
    const uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(ReadInt32(mCursor))) << 32) |
                       static_cast<uint32_t>(ReadInt32(mCursor + 4));
    mCursor += 8;
    ++mTagPos;
    return static_cast<int64_t>(v);
  }
  skip();
  return defaultValue;
}

std::optional<float> OscArgReader::nextNumber() {
  if (atEnd()) {
    skipAtEnd();
    return std::nullopt;
  }
  if (!mTags) {
    if (remain() < 4) {
      endArguments();
      return std::nullopt;
    }
    const float v = ReadFloat(mCursor);
    mCursor += 4;
    return v;
  }
  const char tag = nextTag();
  if ((tag == 'i' || tag == 'f') && remain() >= 4) {
    // A float holds integers exactly only up to 2^24, so 16777217 arrives as 16777216.
    const float v = tag == 'i' ? static_cast<float>(ReadInt32(mCursor)) : ReadFloat(mCursor);
    mCursor += 4;
    ++mTagPos;
    return v;
  }
  if (tag == 'd' && remain() >= 8) {
    const float v = static_cast<float>(ReadDouble(mCursor));
    mCursor += 8;
    ++mTagPos;
    return v;
  }
  // An 'h' argument also ends up here: unlike nextInt, this getter steps over it and reports no
  // number.
  skipArgument(tag);
  return std::nullopt;
}

float OscArgReader::nextFloat(float defaultValue) { return nextNumber().value_or(defaultValue); }

const char* OscArgReader::nextString(const char* defaultValue) {
  if (atEnd()) {
    skipAtEnd();
    return defaultValue;
  }
  // An 'S' argument is not returned, though skipArgument measures it like a string.
  if (!mTags || nextTag() == 's') {
    const char* next = OscStringEnd(mCursor, mEnd);
    if (!next) {
      endArguments();
      return defaultValue;
    }
    const char* s = mCursor;
    mCursor = next;
    if (mTags) ++mTagPos;
    return s;
  }
  skipArgument(nextTag());
  return defaultValue;
}

int64_t OscArgReader::blobSize() const {
  if (atEnd() || !mTags) return 0;
  const char tag = nextTag();
  if (tag == 'm') return remain() >= 4 ? 4 : 0;
  if (tag != 'b' || remain() < 4) return 0;
  const int32_t n = ReadInt32(mCursor);
  // Padding is not required here: a 5-byte blob with 9 bytes left reports 5, while skipping it
  // needs 12 and ends the arguments. Read the blob before skipping it.
  if (n < 0 || n > remain() - 4) return 0;
  return n;
}

// Its checks must match those of blobSize, since callers pair the two. An empty blob gives a
// pointer with size 0, which tells it from a missing one.
const char* OscArgReader::blobData() const {
  if (atEnd() || !mTags) return nullptr;
  const char tag = nextTag();
  if (tag == 'm') return remain() >= 4 ? mCursor : nullptr;
  if (tag != 'b' || remain() < 4) return nullptr;
  const int32_t n = ReadInt32(mCursor);
  if (n < 0 || n > remain() - 4) return nullptr;
  return mCursor + 4;
}

void OscArgReader::skip() {
  // Keeps loops moving once the data are used up: in ",[i]" the final ']' is still waiting after
  // the integer and is stepped over here.
  if (atEnd()) return skipAtEnd();
  if (!mTags) {
    if (remain() < 4)
      endArguments();
    else
      mCursor += 4;
    return;
  }
  skipArgument(nextTag());
}

}  // namespace orvane
