// The argument cursor that every command handler, buffer generator and unit
// command reads a message's arguments with.
#pragma once

#include <cstdint>
#include <optional>

namespace orvane {

// Cursor over the argument bytes of a message (what follows the address).
//
// With a type-tag string (first byte ','), each getter reads the argument the
// current tag names and converts it; an argument of a type the getter does not
// take gives the default and is stepped over, tag and data together, so that
// tags and data never fall out of step. An argument whose size cannot be known
// (an unknown tag, data beyond the last tag, a string without terminator, a
// blob whose size runs past the end, a tag whose data are missing) ends the
// arguments: data and tags are then used up and every later read gives its
// default. Without type tags the arguments are read as untyped 32-bit words.
//
// Every getter and skip either moves past one argument or ends the arguments,
// also at the end of the data (where tags of arguments without data, such as
// "[" or "T", may still remain and are stepped over one by one). So a loop
// that reads or skips once per turn until atEnd(), or until nextTag() is 0,
// always ends, whatever the message claims.
//
// The fields are the cursor's own: callers ask through the members below.
struct OscArgReader {
  OscArgReader() = default;
  OscArgReader(const char* bytes, int32_t size) { init(bytes, size); }

  void init(const char* bytes, int32_t size);

  int32_t nextInt(int32_t defaultValue = 0);
  float nextFloat(float defaultValue = 0.f);
  // The next argument when it is a number ("i", "f", "d", or an untyped word)
  // whose data are all there; nothing otherwise. Either way the argument is
  // stepped over, so a caller can tell a value from a default.
  std::optional<float> nextNumber();
  // A 64-bit integer ("h"); any other argument gives the default and is
  // stepped over.
  int64_t nextInt64(int64_t defaultValue = 0);
  // A pointer into the arguments, terminated inside them.
  const char* nextString(const char* defaultValue = nullptr);

  // Size of the blob at the cursor without moving: 0 at the end, without type
  // tags, for another type, or when the blob's size word is negative or runs
  // past the end; 4 for a MIDI ("m") argument.
  int64_t blobSize() const;
  // The bytes of the blob at the cursor (blobSize() of them), or none.
  const char* blobData() const;
  // Steps over the argument at the cursor: a blob ("b"), a MIDI ("m") or any
  // other argument whose size its tag tells (the same as skip()).
  void skipBlob() { skip(); }

  // Steps over the argument at the cursor whatever its type (an untyped
  // 32-bit word without type tags).
  void skip();

  // The values of one group of the commands that send (first, count, count
  // values) groups ("b_setn", "c_setn", "n_setn", "s_newargs"): calls
  // readValue(offset), which reads one argument, for each offset 0 .. count
  // - 1 while arguments remain. A group takes all of its values whatever
  // part of them its target holds, so the next group starts after the
  // group's count: a value past a buffer's end is dropped, never read as the
  // next group's first index. The arguments bound the loop whatever the
  // count claims.
  template <typename ReadValue>
  void forEachGroupValue(int64_t count, ReadValue readValue) {
    for (int64_t offset = 0; offset < count && !atEnd(); ++offset) readValue(offset);
  }

  bool hasTypeTags() const { return mTags != nullptr; }
  // No argument data left (tags of arguments without data may remain).
  bool atEnd() const { return mCursor >= mEnd; }
  int32_t remain() const { return static_cast<int32_t>(mEnd - mCursor); }
  // The tag at the tag position, 0 without type tags or after the last tag.
  char nextTag() const { return (mTags && mTagPos < mNumTags) ? mTags[mTagPos] : '\0'; }
  // Bytes from the start of the argument bytes to the cursor.
  int32_t position() const { return static_cast<int32_t>(mCursor - mData); }

 private:
  // Steps over the argument at the cursor by its tag (also used for types a
  // getter does not take); ends the arguments when its size is unknown or
  // its data are missing.
  void skipArgument(char tag);
  // At the end of the data: steps over a tag whose argument has no data, or
  // ends the tags.
  void skipAtEnd();
  void endArguments() {
    mCursor = mEnd;
    mTagPos = mNumTags;
  }

  const char* mData = nullptr;    // start of the argument bytes
  const char* mCursor = nullptr;  // next argument
  const char* mEnd = nullptr;
  const char* mTags = nullptr;  // first tag after ',', or none without type tags
  int32_t mSize = 0;
  int32_t mTagPos = 0;   // index of the next tag
  int32_t mNumTags = 0;  // tags before the terminator (or the end of the bytes)
};

}  // namespace orvane
