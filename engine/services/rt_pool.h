// The real-time memory pool.
//
// A segregated-fit allocator over a few large areas that it obtains through
// injected functions, so that the audio thread can allocate and free in
// bounded time without touching the system allocator. 128 free lists (bins)
// by size class, a 128-bit map of the non-empty bins, and boundary tags on
// every chunk so that free neighbours merge in constant time.
//
// The World owns a pool of one fixed area (growth size 0): once full, alloc
// returns none. The engine heap uses a pool that grows by further areas and
// hands an area back as soon as a free leaves it entirely free; the area the
// constructor created is kept for the pool's life in both kinds of pool.
//
// Sizes, tags and offsets are 64-bit, so chunks and areas may pass 2^31
// bytes (the engine heap hands out sound-buffer data of up to 2^31 - 4 bytes
// in one block). They stay within kMaxChunkBytes, which keeps every size sum
// far from wrapping; requests beyond it fail without touching the pool. The
// pool takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

class RtPool {
 public:
  // Obtains the raw memory of a new area (size includes the 160 bytes of
  // area overhead) or returns none; releases it again.
  using AreaFunc = void* (*)(void* context, size_t bytes);
  using ReleaseFunc = void (*)(void* context, void* raw);

  static constexpr size_t kChunkHeaderBytes = 32;
  static constexpr size_t kMinChunkBytes = 128;
  static constexpr size_t kAreaOverheadBytes = 160;
  // Largest chunk or area: 1 TiB, far beyond any memory the server asks for
  // and far below where a size plus the overheads could wrap.
  static constexpr size_t kMaxChunkBytes = size_t{1} << 40;
  // Largest request whose chunk stays within kMaxChunkBytes.
  static constexpr size_t kMaxRequestBytes = kMaxChunkBytes - 32;
  static constexpr int kNumBins = 128;

  // Area sizes are taken down to a multiple of 64. A non-zero initial area
  // is created at once; one that cannot be obtained, or whose size lies
  // outside 128 .. kMaxChunkBytes, raises "Could not allocate new area". A
  // growth size of 0 means the pool never grows; a non-zero one above
  // kMaxChunkBytes raises the same error, below 128 it becomes 128.
  RtPool(AreaFunc areaFunc, ReleaseFunc releaseFunc, size_t initialAreaSize, size_t growthAreaSize,
         void* context = nullptr);
  ~RtPool();
  RtPool(const RtPool&) = delete;
  RtPool& operator=(const RtPool&) = delete;

  // A 64-byte aligned block of at least n bytes, or none when nothing fits
  // and the pool may not grow (or n is beyond kMaxRequestBytes). A growth pool
  // whose area function fails raises "Could not allocate new area".
  void* alloc(size_t n);
  // None is ignored. The block must come from this pool (see owns()).
  void free(void* block);
  // None behaves as alloc(n). Grows in place into free neighbours when it
  // can, else moves the contents to a new block. No room (or n beyond
  // kMaxRequestBytes) raises "realloc failed, increase server's memory
  // allocation (e.g. via the -m option)" and leaves the block as it was.
  void* realloc(void* block, size_t n);

  // Bytes of all free chunks, headers included.
  size_t totalFree() const;
  // Size of the largest free chunk, header included; 0 when none is free.
  size_t largestFree() const;
  // Hands every area to the release function; the pool is then empty.
  void freeAll();
  // Makes every area one free chunk again; all blocks are forgotten.
  void reinit();

  // True when block is the start of an in-use block of one of this pool's
  // areas (its tags say so and agree with both neighbours). Walks the areas
  // only, so it is cheap for the few large areas of a pool.
  bool owns(const void* block) const;

  size_t initialAreaSize() const { return mInitialAreaSize; }
  size_t growthAreaSize() const { return mGrowthAreaSize; }
  int32_t areaCount() const;

  // Chunk size that a request of n bytes takes (n <= kMaxRequestBytes).
  static size_t chunkSizeFor(size_t n) {
    return n + kChunkHeaderBytes <= kMinChunkBytes ? kMinChunkBytes : (n + 95) & ~size_t(63);
  }
  static int binOf(size_t chunkSize);

 private:
  // Header of every chunk; the caller's block follows it. prev/next are
  // meaningful only while the chunk is free. Size tags carry bit 0 while the
  // chunk is in use.
  struct Chunk {
    Chunk* prev;
    Chunk* next;
    size_t prevSize;
    size_t size;
  };
  struct Area {
    Area* prev;
    Area* next;
    size_t size;
    void* raw;
  };
  static_assert(sizeof(Chunk) == kChunkHeaderBytes);
  static_assert(sizeof(Area) == 32);

  static Chunk* chunkAt(void* p, size_t offset) { return reinterpret_cast<Chunk*>(static_cast<char*>(p) + offset); }
  static Chunk* chunkBefore(Chunk* c, size_t offset) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<char*>(c) - offset);
  }
  static Chunk* firstChunk(Area* a) { return chunkAt(a, sizeof(Area)); }

  Area* newArea(size_t size);
  void resetArea(Area* a);
  void releaseArea(Area* a);
  void insertChunk(Chunk* c);
  void unlinkChunk(Chunk* c);
  Chunk* firstFit(int bin, size_t s) const;
  int nextNonEmptyBin(int from) const;
  void* carve(Chunk* c, size_t s);
  void emptyBins();

  Chunk mBins[kNumBins];
  Area* mAreas = nullptr;
  AreaFunc mAreaFunc;
  ReleaseFunc mReleaseFunc;
  void* mContext;
  size_t mInitialAreaSize;
  size_t mGrowthAreaSize;
  uint32_t mBinMap[4] = {0, 0, 0, 0};
  // The area created for the initial size; kept until freeAll.
  Area* mInitialArea = nullptr;
};

}  // namespace orvane
