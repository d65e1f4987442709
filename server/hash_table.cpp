#include "server/hash_table.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/services/rt_pool.h"

namespace orvane {

namespace {

// Names may sit at any byte position of a packet; words are loaded bytewise.
inline uint32_t wordAt(const int32_t* words, size_t i) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(words) + 4 * i, 4);
  return w;
}

inline bool endsName(uint32_t word) { return (word & 0xFF000000u) == 0; }

// Slot count for a capacity: twice it, rounded up to a power of two, so that
// at most half of the slots are ever in use. Capacities beyond 2^29 are
// refused like a failed allocation.
int32_t slotsFor(int32_t capacity) {
  if (capacity < 0) capacity = 0;
  if (capacity > (1 << 29)) throw std::runtime_error(kHashTableAllocFailed);
  int32_t size = 2;
  while (size < 2 * capacity) size <<= 1;
  return size;
}

int32_t grownSize(int32_t size) {
  if (size >= (1 << 30)) throw std::runtime_error(kHashTableAllocFailed);
  return size * 2 < 32 ? 32 : size * 2;
}

void** heapSlots(int32_t size) {
  void** slots = static_cast<void**>(std::calloc(static_cast<size_t>(size), sizeof(void*)));
  if (!slots) throw std::runtime_error(kHashTableAllocFailed);
  return slots;
}

void** poolSlots(RtPool* pool, int32_t size) {
  const size_t bytes = static_cast<size_t>(size) * sizeof(void*);
  void* mem = pool ? pool->alloc(bytes) : nullptr;
  if (!mem) throw std::runtime_error(kHashTableAllocFailed);
  std::memset(mem, 0, bytes);
  return static_cast<void**>(mem);
}

// After slot `hole` was emptied: every record of the rest of the run that
// its own probe would now stop short of (at an empty slot before it) moves
// into that slot, so that no record is cut off from its home slot.
template <class ProbeOwn>
void closeGap(void** slots, int32_t mask, int32_t hole, ProbeOwn probeOwn) {
  for (int32_t j = (hole + 1) & mask; slots[j]; j = (j + 1) & mask) {
    const int32_t at = probeOwn(slots[j]);
    if (at != j) {
      slots[at] = slots[j];
      slots[j] = nullptr;
    }
  }
}

// After a table's slot array was replaced by an empty one: every record of
// the old array goes where `probeOwn` (probing the new array) places it.
// Returns the number of records moved.
template <class ProbeOwn>
int32_t moveRecords(void** old, int32_t oldSize, void** slots, ProbeOwn probeOwn) {
  int32_t count = 0;
  for (int32_t i = 0; i < oldSize; ++i) {
    if (void* r = old[i]) {
      slots[probeOwn(r)] = r;
      ++count;
    }
  }
  return count;
}

inline IdHashKey idKeyOf(const void* record) {
  IdHashKey k;
  std::memcpy(&k, record, sizeof k);
  return k;
}

}  // namespace

uint32_t Hash_Int32(uint32_t x) {
  x += ~(x << 15);
  x ^= x >> 10;
  x += x << 3;
  x ^= x >> 6;
  x += ~(x << 11);
  x ^= x >> 16;
  return x;
}

uint32_t Hash_Name(const int32_t* words) {
  uint32_t h = 0;
  for (size_t i = 0;; ++i) {
    const uint32_t w = wordAt(words, i);
    h = Hash_Int32(h + w);
    if (endsName(w)) return h;
  }
}

bool Name_Store(int32_t* words, size_t wordCount, const char* text) {
  unsigned char* out = reinterpret_cast<unsigned char*>(words);
  const size_t room = wordCount * 4;
  std::memset(out, 0, room);
  if (!text || room == 0) return room != 0;
  const size_t len = std::strlen(text);
  const size_t keep = len < room ? len : room - 1;
  std::memcpy(out, text, keep);
  return keep == len;
}

bool Name_Equal(const int32_t* a, const int32_t* b) {
  for (size_t i = 0;; ++i) {
    const uint32_t wa = wordAt(a, i);
    if (wa != wordAt(b, i)) return false;
    if (endsName(wa)) return true;
  }
}

// ---------------------------------------------------------------- HashTable

HashTable::HashTable(int32_t capacity, bool growable, size_t nameOffset, size_t hashOffset)
    : mCapacity(capacity < 0 ? 0 : capacity),
      mSize(slotsFor(capacity)),
      mMask(mSize - 1),
      mSlots(heapSlots(mSize)),
      mGrowable(growable),
      mNameOffset(nameOffset),
      mHashOffset(hashOffset) {}

HashTable::~HashTable() { std::free(mSlots); }

const int32_t* HashTable::nameOf(const void* record) const {
  return reinterpret_cast<const int32_t*>(static_cast<const char*>(record) + mNameOffset);
}

uint32_t HashTable::hashOf(const void* record) const {
  uint32_t h;
  std::memcpy(&h, static_cast<const char*>(record) + mHashOffset, 4);
  return h;
}

int32_t HashTable::probe(uint32_t hash, const int32_t* name) const {
  int32_t i = static_cast<int32_t>(hash & static_cast<uint32_t>(mMask));
  while (void* r = mSlots[i]) {
    if (hashOf(r) == hash && Name_Equal(nameOf(r), name)) return i;
    i = (i + 1) & mMask;
  }
  return i;
}

int32_t HashTable::probeOwn(const void* record) const { return probe(hashOf(record), nameOf(record)); }

void HashTable::grow() {
  const int32_t newSize = grownSize(mSize);
  void** fresh = heapSlots(newSize);
  void** old = mSlots;
  const int32_t oldSize = mSize;
  mSlots = fresh;
  mSize = newSize;
  mMask = newSize - 1;
  mCapacity = newSize / 2;
  mCount = moveRecords(old, oldSize, mSlots, [this](const void* r) { return probeOwn(r); });
  std::free(old);
}

bool HashTable::add(void* record) {
  if (mCount >= mCapacity) {
    if (!mGrowable) return false;
    grow();
  }
  const int32_t i = probeOwn(record);
  if (mSlots[i]) return mSlots[i] == record;
  mSlots[i] = record;
  ++mCount;
  return true;
}

void* HashTable::find(uint32_t hash, const int32_t* name) const { return mSlots[probe(hash, name)]; }

bool HashTable::remove(void* record) {
  const int32_t i = probeOwn(record);
  if (mSlots[i] != record) return false;
  mSlots[i] = nullptr;
  closeGap(mSlots, mMask, i, [this](const void* r) { return probeOwn(r); });
  --mCount;
  return true;
}

void HashTable::clear() {
  std::memset(mSlots, 0, static_cast<size_t>(mSize) * sizeof(void*));
  mCount = 0;
}

// -------------------------------------------------------------- IdHashTable

IdHashTable::IdHashTable(RtPool* pool, int32_t capacity, bool growable)
    : mPool(pool),
      mCapacity(capacity < 0 ? 0 : capacity),
      mSize(slotsFor(capacity)),
      mMask(mSize - 1),
      mSlots(poolSlots(pool, mSize)),
      mGrowable(growable) {}

// The pool's areas may already be gone at teardown (freeAll before the
// table); the slot array is returned only while the pool still holds it.
IdHashTable::~IdHashTable() {
  if (mPool->owns(mSlots)) mPool->free(mSlots);
}

int32_t IdHashTable::probe(uint32_t hash, int32_t id) const {
  int32_t i = static_cast<int32_t>(hash & static_cast<uint32_t>(mMask));
  while (void* r = mSlots[i]) {
    const IdHashKey k = idKeyOf(r);
    if (k.mHash == hash && k.mID == id) return i;
    i = (i + 1) & mMask;
  }
  return i;
}

int32_t IdHashTable::probeOwn(const void* record) const {
  const IdHashKey k = idKeyOf(record);
  return probe(k.mHash, k.mID);
}

void IdHashTable::grow() {
  const int32_t newSize = grownSize(mSize);
  void** fresh = poolSlots(mPool, newSize);
  void** old = mSlots;
  const int32_t oldSize = mSize;
  mSlots = fresh;
  mSize = newSize;
  mMask = newSize - 1;
  mCapacity = newSize / 2;
  mCount = moveRecords(old, oldSize, mSlots, [this](const void* r) { return probeOwn(r); });
  mPool->free(old);
}

bool IdHashTable::add(void* record) {
  if (mCount >= mCapacity) {
    if (!mGrowable) return false;
    grow();
  }
  const int32_t i = probeOwn(record);
  if (mSlots[i]) return mSlots[i] == record;
  mSlots[i] = record;
  ++mCount;
  return true;
}

void* IdHashTable::find(int32_t id) const { return find(Hash_Int32(static_cast<uint32_t>(id)), id); }

void* IdHashTable::find(uint32_t hash, int32_t id) const { return mSlots[probe(hash, id)]; }

bool IdHashTable::remove(void* record) {
  const int32_t i = probeOwn(record);
  if (mSlots[i] != record) return false;
  mSlots[i] = nullptr;
  closeGap(mSlots, mMask, i, [this](const void* r) { return probeOwn(r); });
  --mCount;
  return true;
}

void IdHashTable::clear() {
  std::memset(mSlots, 0, static_cast<size_t>(mSize) * sizeof(void*));
  mCount = 0;
}

}  // namespace orvane
