// Name and ID hash tables.
//
// Open addressing with linear probing. A table stores pointers to records
// that carry their own key and hash; it never owns or frees them.
//
// HashTable is keyed by a name stored inside the record as 32-bit words
// (four characters per word, little-endian, zero bytes after the text at
// least up to the end of the word holding the terminating zero). The table
// knows where a record keeps its name words and its hash, so every record
// shape is served directly:
//   UnitType, BufGen, PlugInCmd   name at 0 (8 words), hash at 32
//   HX_NamedObj                   object pointer, name at 8, hash at 40
//   NodeType / GraphDef           name at 0 (64 words), hash at 256
//   ParamName                     name at 0 (8 words), hash at 36
// IdHashTable is keyed by the int32 ID that a record holds first, followed
// by its uint32 hash (Hash_Int32 of the ID): the node header.
//
// Both are one template, ProbedTable, over how a record is keyed and where
// its slot array comes from (the C heap for names, the World's real-time
// pool for IDs).
//
// At most half of the slots are in use, so probe runs stay short and every
// probe ends at an empty slot. Lookups never allocate; only a growing table
// does, and a table that may not grow refuses a record once full.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

class RtPool;

// Raised when a slot array cannot be allocated.
inline constexpr char kHashTableAllocFailed[] = "FAILURE IN SERVER: HashTable allocation failed: out of memory!\n";

uint32_t Hash_Int32(uint32_t x);

// Hash of a name: h = Hash_Int32(h + word) over the words up to and
// including the word that ends the name (the first whose highest byte is 0).
uint32_t Hash_Name(const int32_t* words);

// Writes text into wordCount name words, zero-filling all of them after the
// text. Text longer than wordCount * 4 - 1 characters is cut to that length
// and false is returned. wordCount must be at least 1.
bool Name_Store(int32_t* words, size_t wordCount, const char* text);

// Two names are equal when their words agree up to and including the word
// that ends them.
bool Name_Equal(const int32_t* a, const int32_t* b);

// One open-addressing table over records of any shape. `Keys` knows a
// record's key and hash and where the slot array comes from:
//   using Key = ...;                             // what a lookup names
//   Key keyOf(const void* record) const;
//   uint32_t hashOf(const void* record) const;
//   static bool equal(Key a, Key b);
//   void** allocate(int32_t slots) const;         // zeroed; raises kHashTableAllocFailed
//   void release(void** slots) const;             // a replaced slot array
//   void releaseAtEnd(void** slots) const;        // the last one, at destruction
template <class Keys>
class ProbedTable {
 public:
  using Key = typename Keys::Key;

  // Room for capacity records in 2 x capacity slots, rounded up to a power
  // of two. Raises kHashTableAllocFailed when the slots cannot be allocated.
  ProbedTable(Keys keys, int32_t capacity, bool growable);
  ~ProbedTable();
  ProbedTable(const ProbedTable&) = delete;
  ProbedTable& operator=(const ProbedTable&) = delete;

  // Adds the record under its key. A full table grows when it may (slots
  // doubled, at least 32; raises kHashTableAllocFailed on failure) and
  // refuses otherwise. A key already present keeps its record: true when
  // that is this very record, false otherwise.
  bool add(void* record);
  // The record with this hash and key, or none.
  void* find(uint32_t hash, Key key) const;
  // Removes this very record; false when its key is absent or held by
  // another record. Later records of the probe run stay findable.
  bool remove(void* record);
  // Empties every slot (the records are left alone).
  void clear();

  int32_t count() const { return mCount; }
  int32_t capacity() const { return mCapacity; }
  int32_t size() const { return mSize; }
  bool growable() const { return mGrowable; }
  // Record in slot i (0 <= i < size()), or none.
  void* slot(int32_t i) const { return mSlots[i]; }

 private:
  int32_t probe(uint32_t hash, Key key) const;
  // The slot where this record is, or would go, under its own key.
  int32_t probeOwn(const void* record) const;
  void grow();

  Keys mKeys;
  int32_t mCount = 0;
  int32_t mCapacity;
  int32_t mSize;
  int32_t mMask;
  void** mSlots;
  bool mGrowable;
};

// Records keyed by their name words, at byte offsets the table is given;
// slots from the C heap.
struct NameKeys {
  using Key = const int32_t*;
  size_t nameOffset;
  size_t hashOffset;

  Key keyOf(const void* record) const;
  uint32_t hashOf(const void* record) const;
  static bool equal(Key a, Key b) { return Name_Equal(a, b); }
  void** allocate(int32_t slots) const;
  void release(void** slots) const;
  void releaseAtEnd(void** slots) const { release(slots); }
};

// The first two words of every record of an IdHashTable.
struct IdHashKey {
  int32_t mID;
  uint32_t mHash;  // Hash_Int32(mID)
};

// Records keyed by the ID they hold first (IdHashKey); slots from a
// real-time pool.
struct IdKeys {
  using Key = int32_t;
  RtPool* pool;

  Key keyOf(const void* record) const;
  uint32_t hashOf(const void* record) const;
  static bool equal(Key a, Key b) { return a == b; }
  void** allocate(int32_t slots) const;
  void release(void** slots) const;
  // The pool's areas may already be gone at teardown (freeAll before the
  // table); the slot array is returned only while the pool still holds it.
  void releaseAtEnd(void** slots) const;
};

extern template class ProbedTable<NameKeys>;
extern template class ProbedTable<IdKeys>;

class HashTable : public ProbedTable<NameKeys> {
 public:
  // nameOffset and hashOffset are byte offsets inside each record (offsetof
  // of the name words and of the uint32 hash).
  HashTable(int32_t capacity, bool growable, size_t nameOffset, size_t hashOffset)
      : ProbedTable(NameKeys{nameOffset, hashOffset}, capacity, growable) {}

  template <class T>
  T* findAs(uint32_t hash, const int32_t* name) const {
    return static_cast<T*>(find(hash, name));
  }
};

class IdHashTable : public ProbedTable<IdKeys> {
 public:
  // The slot array comes from the pool (a grown one too, the old one going
  // back to it). The pool object must outlive the table; its areas may be
  // released first (the destructor then returns nothing).
  IdHashTable(RtPool* pool, int32_t capacity, bool growable) : ProbedTable(IdKeys{pool}, capacity, growable) {}

  using ProbedTable::find;
  void* find(int32_t id) const { return find(Hash_Int32(static_cast<uint32_t>(id)), id); }
  template <class T>
  T* findAs(int32_t id) const {
    return static_cast<T*>(find(id));
  }
};

}  // namespace orvane
