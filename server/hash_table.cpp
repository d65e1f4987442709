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

// ------------------------------------------------------------- ProbedTable

template <class Keys>
ProbedTable<Keys>::ProbedTable(Keys keys, int32_t capacity, bool growable)
    : mKeys(keys),
      mCapacity(capacity < 0 ? 0 : capacity),
      mSize(slotsFor(capacity)),
      mMask(mSize - 1),
      mSlots(mKeys.allocate(mSize)),
      mGrowable(growable) {}

template <class Keys>
ProbedTable<Keys>::~ProbedTable() {
  mKeys.releaseAtEnd(mSlots);
}

template <class Keys>
int32_t ProbedTable<Keys>::probe(uint32_t hash, Key key) const {
  int32_t i = static_cast<int32_t>(hash & static_cast<uint32_t>(mMask));
  while (void* r = mSlots[i]) {
    if (mKeys.hashOf(r) == hash && Keys::equal(mKeys.keyOf(r), key)) return i;
    i = (i + 1) & mMask;
  }
  return i;
}

template <class Keys>
int32_t ProbedTable<Keys>::probeOwn(const void* record) const {
  return probe(mKeys.hashOf(record), mKeys.keyOf(record));
}

template <class Keys>
void ProbedTable<Keys>::grow() {
  const int32_t newSize = grownSize(mSize);
  void** fresh = mKeys.allocate(newSize);
  void** old = mSlots;
  const int32_t oldSize = mSize;
  mSlots = fresh;
  mSize = newSize;
  mMask = newSize - 1;
  mCapacity = newSize / 2;
  mCount = moveRecords(old, oldSize, mSlots, [this](const void* r) { return probeOwn(r); });
  mKeys.release(old);
}

template <class Keys>
bool ProbedTable<Keys>::add(void* record) {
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

template <class Keys>
void* ProbedTable<Keys>::find(uint32_t hash, Key key) const {
  return mSlots[probe(hash, key)];
}

template <class Keys>
bool ProbedTable<Keys>::remove(void* record) {
  const int32_t i = probeOwn(record);
  if (mSlots[i] != record) return false;
  mSlots[i] = nullptr;
  closeGap(mSlots, mMask, i, [this](const void* r) { return probeOwn(r); });
  --mCount;
  return true;
}

template <class Keys>
void ProbedTable<Keys>::clear() {
  std::memset(mSlots, 0, static_cast<size_t>(mSize) * sizeof(void*));
  mCount = 0;
}

template class ProbedTable<NameKeys>;
template class ProbedTable<IdKeys>;

// ---------------------------------------------------------------- NameKeys

const int32_t* NameKeys::keyOf(const void* record) const {
  return reinterpret_cast<const int32_t*>(static_cast<const char*>(record) + nameOffset);
}

uint32_t NameKeys::hashOf(const void* record) const {
  uint32_t h;
  std::memcpy(&h, static_cast<const char*>(record) + hashOffset, 4);
  return h;
}

void** NameKeys::allocate(int32_t slots) const {
  void** mem = static_cast<void**>(std::calloc(static_cast<size_t>(slots), sizeof(void*)));
  if (!mem) throw std::runtime_error(kHashTableAllocFailed);
  return mem;
}

void NameKeys::release(void** slots) const { std::free(slots); }

// ------------------------------------------------------------------ IdKeys

int32_t IdKeys::keyOf(const void* record) const { return idKeyOf(record).mID; }

uint32_t IdKeys::hashOf(const void* record) const { return idKeyOf(record).mHash; }

void** IdKeys::allocate(int32_t slots) const {
  const size_t bytes = static_cast<size_t>(slots) * sizeof(void*);
  void* mem = pool ? pool->alloc(bytes) : nullptr;
  if (!mem) throw std::runtime_error(kHashTableAllocFailed);
  std::memset(mem, 0, bytes);
  return static_cast<void**>(mem);
}

void IdKeys::release(void** slots) const { pool->free(slots); }

void IdKeys::releaseAtEnd(void** slots) const {
  if (pool->owns(slots)) pool->free(slots);
}

}  // namespace orvane
