/*
 * Carves aligned blocks out of large areas obtained through a callback and hands them back on
 * request, with no locking of its own. Each chunk stores its own size and its predecessor's, so
 * neighbours are reached by arithmetic and merged on free. Free chunks sit in size-ordered bins,
 * and a bitmap of non-empty bins lets alloc skip empty ones. Both copies of a size tag must be
 * written together, and a chunk must leave its bin before its size changes. Because merging is
 * immediate, no two free chunks are ever adjacent.
 */
#include "engine/services/rt_pool.h"

#include <cstring>
#include <stdexcept>

namespace orvane {

namespace {

// Chunk sizes are multiples of 64, so the low bit of a tag is free to hold the state: a used chunk
// of 192 bytes reads 193.
constexpr size_t kInUse = 1;
constexpr char kNewAreaFailed[] = "Could not allocate new area";
constexpr char kReallocFailed[] = "realloc failed, increase server's memory allocation (e.g. via the -m option)";

inline size_t sizeOf(size_t tag) { return tag & ~kInUse; }
inline bool inUse(size_t tag) { return (tag & kInUse) != 0; }

}  // namespace

// Below 1024 the bins are 16 bytes wide; above, each power of two is split into eight. 1536 has m
// = 10, giving 56 + 12 = bin 68, while 1024 gives bin 64. From 262144 up, all sizes share the last
// bin.
int RtPool::binOf(size_t s) {
  if (s < 1024) return static_cast<int>(s >> 4);
  if (s >= 262144) return kNumBins - 1;
  const int m = 63 - __builtin_clzll(s);  // 10 .. 17
  return 8 * (m - 3) + static_cast<int>(s >> (m - 3));
}

RtPool::RtPool(AreaFunc areaFunc, ReleaseFunc releaseFunc, size_t initialAreaSize, size_t growthAreaSize, void* context)
    : mAreaFunc(areaFunc),
      mReleaseFunc(releaseFunc),
      mContext(context),
      mInitialAreaSize(initialAreaSize & ~size_t(63)),
      mGrowthAreaSize(growthAreaSize & ~size_t(63)) {
  emptyBins();
  // An area beyond the size limit is refused before anything is taken.
  if (growthAreaSize != 0) {
    if (mGrowthAreaSize > kMaxChunkBytes) throw std::runtime_error(kNewAreaFailed);
    // Raising the size also keeps growth enabled: 40 rounds down to 0, which alloc would read as a
    // pool that may not grow.
    if (mGrowthAreaSize < kMinChunkBytes) mGrowthAreaSize = kMinChunkBytes;
  }
  if (initialAreaSize != 0) {
    if (mInitialAreaSize < kMinChunkBytes || mInitialAreaSize > kMaxChunkBytes)
      throw std::runtime_error(kNewAreaFailed);
    mInitialArea = newArea(mInitialAreaSize);
    insertChunk(firstChunk(mInitialArea));
  }
}

RtPool::~RtPool() { freeAll(); }

void RtPool::emptyBins() {
  for (Chunk& head : mBins) {
    head.prev = &head;
    head.next = &head;
    head.prevSize = 0;
    head.size = 0;
  }
  for (uint32_t& w : mBinMap) w = 0;
}

RtPool::Area* RtPool::newArea(size_t size) {
  void* raw = mAreaFunc ? mAreaFunc(mContext, size + kAreaOverheadBytes) : nullptr;
  if (!raw) throw std::runtime_error(kNewAreaFailed);
  // Rounds up to the next multiple of 64, so the area may start after raw. The release callback
  // needs the original pointer, hence a->raw.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t(63);
  Area* a = reinterpret_cast<Area*>(aligned);
  if (mAreas) {
    a->next = mAreas;
    a->prev = mAreas->prev;
    mAreas->prev->next = a;
    mAreas->prev = a;
  } else {
    a->next = a;
    a->prev = a;
  }
  mAreas = a;
  a->size = size;
  a->raw = raw;
  resetArea(a);
  return a;
}

// One free chunk over the whole area. Its previous-size tag and the end
// marker's size tag both read "in use, size 0/1", so the chunk never merges
// across the area's edges.
void RtPool::resetArea(Area* a) {
  Chunk* c = firstChunk(a);
  c->prevSize = kInUse;
  c->size = a->size;
  Chunk* end = chunkAt(c, a->size);
  end->prevSize = a->size;
  end->size = kInUse;
}

void RtPool::releaseArea(Area* a) {
  if (a->next == a) {
    mAreas = nullptr;
  } else {
    a->prev->next = a->next;
    a->next->prev = a->prev;
    if (mAreas == a) mAreas = a->next;
  }
  if (mReleaseFunc) mReleaseFunc(mContext, a->raw);
}

int32_t RtPool::areaCount() const {
  if (!mAreas) return 0;
  int32_t n = 0;
  const Area* a = mAreas;
  do {
    ++n;
    a = a->next;
  } while (a != mAreas);
  return n;
}

// Needs c->size to be final and without the in-use bit, since the size picks the bin. Bins below
// 64 are queues: alloc takes from the front, so the chunk freed longest ago is reused first.
void RtPool::insertChunk(Chunk* c) {
  const size_t s = c->size;
  const int i = binOf(s);
  Chunk* head = &mBins[i];
  Chunk* after;
  if (i < 64 || head->next == head) {
    after = head->prev;  // append: oldest first
  } else {
    // Sorted bin, smallest first; an equal size goes after its peers.
    after = head->prev;
    while (after != head && after->size > s) after = after->prev;
  }
  c->prev = after;
  c->next = after->next;
  after->next->prev = c;
  after->next = c;
  mBinMap[i >> 5] |= 1u << (i & 31);
}

// The bin is recomputed from c->size, so this must run while the size is still the one the chunk
// was inserted with.
void RtPool::unlinkChunk(Chunk* c) {
  c->prev->next = c->next;
  c->next->prev = c->prev;
  const int i = binOf(sizeOf(c->size));
  if (mBins[i].next == &mBins[i]) mBinMap[i >> 5] &= ~(1u << (i & 31));
}

// Bins from 64 up are sorted, so the first chunk that fits there is also the smallest that fits.
RtPool::Chunk* RtPool::firstFit(int bin, size_t s) const {
  const Chunk* head = &mBins[bin];
  for (Chunk* c = head->next; c != head; c = c->next) {
    if (c->size >= s) return c;
  }
  return nullptr;
}

int RtPool::nextNonEmptyBin(int from) const {
  for (int w = from >> 5; w < 4 && from < kNumBins; ++w) {
    uint32_t bits = mBinMap[w];
    // Masks off bins below from in the first word only: from = 70 clears bits 0 to 5 of word 2,
    // bins 64 to 69.
    if (w == (from >> 5)) bits &= ~uint32_t(0) << (from & 31);
    if (bits) return (w << 5) + __builtin_ctz(bits);
  }
  return -1;
}

// Takes s bytes from the front of free chunk c, which is in no bin. A rest
// of 128 bytes or more becomes a free chunk of its own.
void* RtPool::carve(Chunk* c, size_t s) {
  const size_t e = sizeOf(c->size);
  if (e - s >= kMinChunkBytes) {
    Chunk* rest = chunkAt(c, s);
    rest->size = e - s;
    chunkAt(rest, e - s)->prevSize = e - s;
    insertChunk(rest);
  } else {
    // Too small a rest stays with the block: 960 taken from a 1024-byte chunk hands out all 1024.
    s = e;
  }
  c->size = s | kInUse;
  chunkAt(c, s)->prevSize = s | kInUse;
  return chunkAt(c, kChunkHeaderBytes);
}

// Returns null when the request is over the limit or a fixed pool is exhausted, but throws when a
// new area cannot be obtained.
void* RtPool::alloc(size_t n) {
  if (n > kMaxRequestBytes) return nullptr;
  const size_t s = chunkSizeFor(n);
  const int c = binOf(s);
  int next;
  if (c < 63) {
    // No size check is needed here: a small bin holds one size, so whatever is in bin c or c + 1
    // is large enough.
    for (int i = c; i <= c + 1; ++i) {
      Chunk* head = &mBins[i];
      if (head->next != head) {
        Chunk* found = head->next;
        unlinkChunk(found);
        return carve(found, s);
      }
    }
    next = c + 2;
  } else {
    // A large bin spans a range of sizes, so its chunks may be smaller than s and have to be
    // searched.
    if (Chunk* found = firstFit(c, s)) {
      unlinkChunk(found);
      return carve(found, s);
    }
    next = c + 1;
  }
  while (next < kNumBins && (next = nextNonEmptyBin(next)) >= 0) {
    if (Chunk* found = firstFit(next, s)) {
      unlinkChunk(found);
      return carve(found, s);
    }
    ++next;
  }

  // Nothing fits: grow, when allowed.
  if (mGrowthAreaSize == 0) {
    // A fixed pool has one area, fetched again here only after freeAll has dropped it.
    if (mAreas || s > mInitialAreaSize) return nullptr;
    mInitialArea = newArea(mInitialAreaSize);
    return carve(firstChunk(mInitialArea), s);
  }
  Area* a = newArea(s <= mGrowthAreaSize ? mGrowthAreaSize : s);
  return carve(firstChunk(a), s);
}

void RtPool::free(void* block) {
  if (!block) return;
  Chunk* c = reinterpret_cast<Chunk*>(static_cast<char*>(block) - kChunkHeaderBytes);
  size_t a = sizeOf(c->size);
  // One look on each side is enough, because a free neighbour's own neighbours are in use.
  if (!inUse(c->prevSize)) {
    Chunk* p = chunkBefore(c, c->prevSize);
    unlinkChunk(p);
    a += p->size;
    c = p;
  }
  Chunk* f = chunkAt(c, a);
  if (!inUse(f->size)) {
    unlinkChunk(f);
    a += f->size;
  }
  c->size = a;
  Chunk* follower = chunkAt(c, a);
  follower->prevSize = a;
  // A bare in-use tag on both sides occurs only at an area's edges, so the chunk now spans the
  // whole area. Grown areas go back at once; the initial one is kept.
  if (mGrowthAreaSize != 0 && c->prevSize == kInUse && follower->size == kInUse) {
    Area* area = reinterpret_cast<Area*>(reinterpret_cast<char*>(c) - sizeof(Area));
    if (area != mInitialArea) {
      releaseArea(area);
      return;
    }
  }
  insertChunk(c);
}

// Tries to grow in place, first into the following chunk, then into both neighbours, then into the
// preceding one, and moves to a new block last. Failure throws, and the old block is then still
// intact.
void* RtPool::realloc(void* block, size_t n) {
  if (!block) return alloc(n);
  if (n > kMaxRequestBytes) throw std::runtime_error(kReallocFailed);
  Chunk* c = reinterpret_cast<Chunk*>(static_cast<char*>(block) - kChunkHeaderBytes);
  const size_t cur = sizeOf(c->size);
  const size_t s = chunkSizeFor(n);
  Chunk* start = c;
  size_t avail = cur;
  if (cur < s) {
    Chunk* f = chunkAt(c, cur);
    const size_t fs = inUse(f->size) ? 0 : f->size;
    if (fs && cur + fs >= s) {
      unlinkChunk(f);
      avail = cur + fs;
    } else {
      const size_t ps = inUse(c->prevSize) ? 0 : c->prevSize;
      if (ps && fs && ps + cur + fs >= s) {
        unlinkChunk(chunkBefore(c, ps));
        unlinkChunk(f);
        avail = ps + cur + fs;
      } else if (ps && ps + cur >= s) {
        unlinkChunk(chunkBefore(c, ps));
        avail = ps + cur;
      } else {
        void* moved = alloc(n);
        if (!moved) throw std::runtime_error(kReallocFailed);
        std::memcpy(moved, block, cur - kChunkHeaderBytes);
        free(block);
        return moved;
      }
      start = chunkBefore(c, ps);
      // Source and destination can overlap when sliding down, so memmove is required. The contents
      // move before the tail's tags are written below, which could otherwise overwrite them.
      std::memmove(chunkAt(start, kChunkHeaderBytes), block, cur - kChunkHeaderBytes);
    }
  }
  if (avail - s >= kMinChunkBytes) {
    start->size = s | kInUse;
    Chunk* tail = chunkAt(start, s);
    tail->prevSize = s | kInUse;
    // The tail is dressed up as a used block so that free can merge it with what follows:
    // shrinking 512 to 192 before a free chunk of 256 leaves one free chunk of 576.
    tail->size = (avail - s) | kInUse;
    chunkAt(tail, avail - s)->prevSize = (avail - s) | kInUse;
    free(chunkAt(tail, kChunkHeaderBytes));
  } else {
    start->size = avail | kInUse;
    chunkAt(start, avail)->prevSize = avail | kInUse;
  }
  return chunkAt(start, kChunkHeaderBytes);
}

size_t RtPool::totalFree() const {
  size_t total = 0;
  for (const Chunk& head : mBins) {
    for (const Chunk* c = head.next; c != &head; c = c->next) total += c->size;
  }
  return total;
}

// Like totalFree, this counts whole chunks with their headers, so a request for exactly this many
// bytes does not fit.
size_t RtPool::largestFree() const {
  for (int w = 3; w >= 0; --w) {
    if (mBinMap[w]) {
      const int i = (w << 5) + 31 - __builtin_clz(mBinMap[w]);
      // Sorted bins keep their largest chunk last; a small bin holds one size.
      return mBins[i].prev->size;
    }
  }
  return 0;
}

void RtPool::freeAll() {
  while (mAreas) releaseArea(mAreas);
  mInitialArea = nullptr;
  emptyBins();
}

// Keeps every area, grown ones included, but turns each back into one free chunk, so all blocks
// handed out earlier become invalid.
void RtPool::reinit() {
  emptyBins();
  if (!mAreas) return;
  Area* a = mAreas;
  do {
    resetArea(a);
    insertChunk(firstChunk(a));
    a = a->next;
  } while (a != mAreas);
}

bool RtPool::owns(const void* block) const {
  const uintptr_t b = reinterpret_cast<uintptr_t>(block);
  if (b == 0 || (b & 63) != 0 || !mAreas) return false;
  const uintptr_t ch = b - kChunkHeaderBytes;
  const Area* a = mAreas;
  do {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(a) + sizeof(Area);
    const uintptr_t hi = lo + a->size;
    if (ch >= lo && ch < hi) {
      const Chunk* c = reinterpret_cast<const Chunk*>(ch);
      const size_t tag = c->size;
      const size_t sz = sizeOf(tag);
      // The size is bounded before it is used to reach the following tag, which keeps that read
      // inside the area or on its end marker.
      if (!inUse(tag) || sz < kMinChunkBytes || (sz & 63) != 0 || sz > hi - ch) return false;
      if (reinterpret_cast<const Chunk*>(ch + sz)->prevSize != tag) return false;
      const size_t prevTag = c->prevSize;
      if (ch == lo) return prevTag == kInUse;
      const size_t ps = sizeOf(prevTag);
      if (ps < kMinChunkBytes || (ps & 63) != 0 || ps > ch - lo) return false;
      // Whole tags are compared, so the in-use bit must agree as well as the size.
      return reinterpret_cast<const Chunk*>(ch - ps)->size == prevTag;
    }
    a = a->next;
  } while (a != mAreas);
  return false;
}

}  // namespace orvane
