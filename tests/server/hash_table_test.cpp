/*
 * Checks two hash tables that hold pointers to records owned by the caller, one keyed by a name
 * packed into 32-bit words and one by an integer ID, with its slot array taken from an RtPool. A
 * record's key and hash have to be filled in before it is added, which makeRecord and the
 * fixture's node() do. Name lookups go through the same words and hash, often built separately as
 * a NameKey. Both tables are run against a simple model with random additions and removals, and
 * the pool's free bytes show whether slot arrays are returned.
 */
#include "server/hash_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/services/rt_pool.h"

namespace {

using orvane::Hash_Int32;
using orvane::Hash_Name;
using orvane::HashTable;
using orvane::IdHashTable;
using orvane::Name_Store;
using orvane::RtPool;

// Record shapes of the registries: name first with the hash after it, a
// command-library object with a leading pointer, a parameter name whose hash
// follows another field, and a synth definition with a 256-byte name.
struct UnitTypeLike {
  int32_t mName[8];
  uint32_t mHash;
};
struct NamedObjLike {
  // The pointer in front moves the name away from offset 0, so a table that took the start of the
  // record as the name would fail with this shape.
  void* mObject;
  int32_t mName[8];
  uint32_t mHash;
};
struct ParamNameLike {
  int32_t mName[8];
  // This field separates name and hash, so the hash offset can't be derived from the name's
  // length: the name ends at byte 32 and the hash starts at 36.
  int32_t mIndex;
  uint32_t mHash;
};
struct GraphDefLike {
  int32_t mName[64];
  uint32_t mHash;
};
// IdHashTable is given no offsets, unlike HashTable, so mID and mHash have to stay where it reads
// them.
struct NodeLike {
  int32_t mID;
  uint32_t mHash;
  int32_t mPayload;
};

template <class R>
std::unique_ptr<R> makeRecord(const std::string& name) {
  auto r = std::make_unique<R>();
  EXPECT_TRUE(Name_Store(r->mName, sizeof(r->mName) / 4, name.c_str()));
  // The hash is computed from the stored words, so this has to come after Name_Store.
  r->mHash = Hash_Name(r->mName);
  return r;
}

template <class R>
HashTable makeTable(int32_t capacity, bool growable) {
  return HashTable(capacity, growable, offsetof(R, mName), offsetof(R, mHash));
}

// A lookup key with room for 255 characters. It serves records with 8 words too, because hashing
// stops at the word that ends the name and ignores the zero padding behind it.
struct NameKey {
  int32_t words[64];
  uint32_t hash;
  explicit NameKey(const std::string& s) {
    Name_Store(words, 64, s.c_str());
    hash = Hash_Name(words);
  }
};

TEST(Hash, KnownValues) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  // "abc" fits in one word whose top byte is zero. The four letters of "abcd" fill the first word,
  // so its hash also takes in the zero word that follows.
  const Case names[] = {{"abc", 0x7A91E59Cu}, {"abcd", 0xA2C1BB31u}};
  for (const Case& c : names) EXPECT_EQ(NameKey(c.name).hash, c.hash) << c.name;
  EXPECT_EQ(Hash_Int32(0), 0x4636B9C9u);
  EXPECT_EQ(Hash_Int32(1000), 0x66BED880u);
  // The name ends with its first word whose highest byte is zero: what lies
  // beyond that word does not count.
  int32_t words[4] = {0x00636261, 0x11111111, 0x22222222, 0};
  EXPECT_EQ(Hash_Name(words), 0x7A91E59Cu);
}

TEST(Hash, NameStoreWritesZeroPaddedLittleEndianWords) {
  struct Case {
    std::string text;
    size_t words;
    bool fits;
    std::vector<uint32_t> expect;
  };
  const Case cases[] = {
      {"", 2, true, {0, 0}},
      {"abc", 2, true, {0x00636261, 0}},
      {"abcd", 3, true, {0x64636261, 0, 0}},
      {"abcde", 2, true, {0x64636261, 0x00000065}},
      {"abcdefgh", 2, false, {0x64636261, 0x00676665}},  // cut to 7 characters
  };
  for (const Case& c : cases) {
    // Filled with -1, so a word that Name_Store left unwritten would show as 0xFFFFFFFF instead of
    // zero.
    std::vector<int32_t> w(c.words, -1);
    EXPECT_EQ(Name_Store(w.data(), c.words, c.text.c_str()), c.fits) << c.text;
    for (size_t i = 0; i < c.words; ++i) {
      EXPECT_EQ(static_cast<uint32_t>(w[i]), c.expect[i]) << c.text << " word " << i;
    }
  }
  UnitTypeLike r;
  // Eight words are 32 bytes, one of them for the terminating zero: 31 characters fit and 32 do
  // not. The last byte has to be zero even after a cut, or hashing would find no end inside the
  // array.
  EXPECT_TRUE(Name_Store(r.mName, 8, std::string(31, 'x').c_str()));
  EXPECT_FALSE(Name_Store(r.mName, 8, std::string(32, 'x').c_str()));
  EXPECT_EQ(static_cast<uint32_t>(r.mName[7]) >> 24, 0u);
}

// Every record shape is stored, found and removed through its own offsets.
template <class R>
void exerciseShape() {
  HashTable table = makeTable<R>(64, false);
  std::vector<std::unique_ptr<R>> recs;
  for (int i = 0; i < 40; ++i) recs.push_back(makeRecord<R>("name" + std::to_string(i)));
  for (auto& r : recs) ASSERT_TRUE(table.add(r.get()));
  for (int i = 0; i < 40; ++i) {
    NameKey k("name" + std::to_string(i));
    EXPECT_EQ(table.find(k.hash, k.words), recs[i].get());
  }
  NameKey absent("name40");
  EXPECT_EQ(table.find(absent.hash, absent.words), nullptr);
  EXPECT_TRUE(table.remove(recs[7].get()));
  NameKey seven("name7");
  EXPECT_EQ(table.find(seven.hash, seven.words), nullptr);
  EXPECT_EQ(table.count(), 39);
}

TEST(HashTableTest, ServesEveryRecordShape) {
  exerciseShape<UnitTypeLike>();
  exerciseShape<NamedObjLike>();
  exerciseShape<ParamNameLike>();
  exerciseShape<GraphDefLike>();
}

TEST(HashTableTest, LongNamesCompareOnEveryWord) {
  HashTable table = makeTable<GraphDefLike>(16, false);
  // 200 characters fill 50 words, so the three names first differ in the word after them, which
  // holds 'a', 'b' or zero.
  const std::string base(200, 'q');
  auto a = makeRecord<GraphDefLike>(base + "a");
  auto b = makeRecord<GraphDefLike>(base + "b");
  auto c = makeRecord<GraphDefLike>(base);
  for (auto* r : {a.get(), b.get(), c.get()}) ASSERT_TRUE(table.add(r));
  for (auto* r : {a.get(), b.get(), c.get()}) EXPECT_EQ(table.find(r->mHash, r->mName), r);
}

// A name belongs to the record added first. Adding that record again succeeds without a second
// entry, while another record of the same name can neither take its place nor remove it.
TEST(HashTableTest, DuplicateNamesAreRefused) {
  HashTable table = makeTable<UnitTypeLike>(8, true);
  auto first = makeRecord<UnitTypeLike>("SinOsc");
  auto second = makeRecord<UnitTypeLike>("SinOsc");
  ASSERT_TRUE(table.add(first.get()));
  EXPECT_FALSE(table.add(second.get()));
  EXPECT_TRUE(table.add(first.get()));  // the very record again: no change
  EXPECT_EQ(table.count(), 1);
  EXPECT_EQ(table.find(first->mHash, first->mName), first.get());
  EXPECT_FALSE(table.remove(second.get()));  // name held by another record
  EXPECT_EQ(table.count(), 1);
  EXPECT_TRUE(table.remove(first.get()));
  EXPECT_FALSE(table.remove(first.get()));
  EXPECT_EQ(table.count(), 0);
}

TEST(HashTableTest, CapacityAndGrowth) {
  struct Case {
    int32_t capacity;
    bool growable;
    int32_t adds;
    int32_t accepted;
    int32_t sizeAfter;
  };
  // Slots are twice the capacity, rounded up to a power of two: 1000 gives 2000 and then 2048. A
  // table is full at half its slots. A fixed one then refuses the next record, and a growable one
  // gets a larger array. Capacity 0 still gives 2 slots, but a fixed table of that capacity
  // accepts nothing.
  const Case cases[] = {
      {1024, false, 1025, 1024, 2048},  // the 1024th fits, the 1025th is refused
      {64, true, 65, 65, 256},          // the 65th grows 128 slots to 256
      {64, true, 64, 64, 128},
      {1000, false, 1001, 1000, 2048},  // slot count rounded up to a power of two
      {0, true, 3, 3, 32},              // growth gives at least 32 slots
      {0, false, 1, 0, 2},
  };
  for (const Case& c : cases) {
    HashTable table = makeTable<UnitTypeLike>(c.capacity, c.growable);
    std::vector<std::unique_ptr<UnitTypeLike>> recs;
    int32_t accepted = 0;
    for (int32_t i = 0; i < c.adds; ++i) {
      recs.push_back(makeRecord<UnitTypeLike>(std::string("u").append(std::to_string(i))));
      accepted += table.add(recs.back().get()) ? 1 : 0;
    }
    EXPECT_EQ(accepted, c.accepted) << c.capacity;
    EXPECT_EQ(table.count(), c.accepted) << c.capacity;
    EXPECT_EQ(table.size(), c.sizeAfter) << c.capacity;
    // Growth gives records new home slots, so finding them all shows that they were placed again
    // by their hashes.
    for (int32_t i = 0; i < c.accepted; ++i) {
      EXPECT_EQ(table.find(recs[i]->mHash, recs[i]->mName), recs[i].get()) << i;
    }
  }
}

// Names whose home slot (hash AND mask) is the given slot.
std::vector<std::string> namesWithHome(int32_t mask, int32_t home, int count) {
  std::vector<std::string> out;
  // Tries c0, c1, c2 and so on until enough names land on the slot. mask has to be the slot count
  // minus 1.
  for (int i = 0; static_cast<int>(out.size()) < count; ++i) {
    std::string s = std::string("c").append(std::to_string(i));
    if (static_cast<int32_t>(NameKey(s).hash & static_cast<uint32_t>(mask)) == home) {
      out.push_back(s);
    }
  }
  return out;
}

// A probe run that starts at the last slot and wraps to the first, with a
// record of a later home slot inside it: removing any one record keeps every
// other record of the run findable.
TEST(HashTableTest, RemovalInsideAProbeRunKeepsTheRunFindable) {
  const int32_t mask = 127;  // capacity 64 -> 128 slots
  // Four names with home 127 take slots 127, 0, 1 and 2. The two with home 1 find it taken and
  // move on to 3 and 4, and the one with home 0 ends in slot 5.
  std::vector<std::string> names = namesWithHome(mask, mask, 4);
  for (const std::string& s : namesWithHome(mask, 1, 2)) names.push_back(s);
  for (const std::string& s : namesWithHome(mask, 0, 1)) names.push_back(s);
  for (size_t victim = 0; victim < names.size(); ++victim) {
    // A fresh table for each victim gives the same layout every time. A removal that merely
    // emptied the slot would cut the run, and lookups of records beyond the gap would stop there.
    HashTable table = makeTable<UnitTypeLike>(64, false);
    std::vector<std::unique_ptr<UnitTypeLike>> recs;
    for (const std::string& s : names) {
      recs.push_back(makeRecord<UnitTypeLike>(s));
      ASSERT_TRUE(table.add(recs.back().get()));
    }
    // The run really wraps: slots 127, 0, 1, 2, ... are all taken.
    ASSERT_NE(table.slot(mask), nullptr);
    ASSERT_NE(table.slot(0), nullptr);
    ASSERT_TRUE(table.remove(recs[victim].get()));
    for (size_t i = 0; i < recs.size(); ++i) {
      const UnitTypeLike* r = recs[i].get();
      EXPECT_EQ(table.find(r->mHash, r->mName), i == victim ? nullptr : r) << "victim " << victim << " record " << i;
    }
  }
}

// Random additions and removals in a small, crowded table against a model.
TEST(HashTableTest, RandomAddRemoveAgreesWithModel) {
  HashTable table = makeTable<UnitTypeLike>(64, false);
  std::vector<std::unique_ptr<UnitTypeLike>> pool;
  for (int i = 0; i < 200; ++i) pool.push_back(makeRecord<UnitTypeLike>(std::string("r").append(std::to_string(i))));
  std::map<int, bool> in;
  std::mt19937 rng(4242);
  for (int step = 0; step < 20000; ++step) {
    const int i = static_cast<int>(rng() % pool.size());
    UnitTypeLike* r = pool[i].get();
    if (in[i]) {
      ASSERT_TRUE(table.remove(r));
      in[i] = false;
    } else {
      // Read before add, which changes the count. There are 200 names for 64 places, so additions
      // can meet a full table, and the model then keeps the record as absent.
      const bool full = table.count() == 64;
      ASSERT_EQ(table.add(r), !full);
      in[i] = !full;
    }
    if (step % 97 == 0) {
      int count = 0;
      for (size_t k = 0; k < pool.size(); ++k) {
        const UnitTypeLike* q = pool[k].get();
        ASSERT_EQ(table.find(q->mHash, q->mName), in[k] ? q : nullptr) << "step " << step;
        count += in[k] ? 1 : 0;
      }
      ASSERT_EQ(table.count(), count);
    }
  }
}

TEST(HashTableTest, ClearEmptiesEverySlot) {
  HashTable table = makeTable<UnitTypeLike>(8, false);
  auto a = makeRecord<UnitTypeLike>("a");
  ASSERT_TRUE(table.add(a.get()));
  table.clear();
  EXPECT_EQ(table.count(), 0);
  EXPECT_EQ(table.find(a->mHash, a->mName), nullptr);
  // clear drops the pointers and leaves the record itself intact, so it can be added again.
  EXPECT_TRUE(table.add(a.get()));
}

// ---------------------------------------------------------------- IdHashTable

void* poolArea(void*, size_t bytes) { return std::malloc(bytes); }
void poolRelease(void*, void* raw) { std::free(raw); }

struct IdFixture : ::testing::Test {
  RtPool pool{poolArea, poolRelease, 1 << 20, 0};
  std::vector<std::unique_ptr<NodeLike>> nodes;
  // The fixture owns the records for the whole test. They are held by pointer, so an address
  // stored in a table stays valid when the vector grows.
  NodeLike* node(int32_t id) {
    nodes.push_back(std::make_unique<NodeLike>(NodeLike{id, Hash_Int32(static_cast<uint32_t>(id)), 0}));
    return nodes.back().get();
  }
};

TEST_F(IdFixture, FullTableRefusesAndSlotsComeFromThePool) {
  const size_t freeBefore = pool.totalFree();
  {
    IdHashTable table(&pool, 1024, false);
    EXPECT_EQ(table.size(), 2048);
    // The pool lost one chunk, sized for 2048 pointers; the table has to give it back at the end
    // of this scope.
    EXPECT_EQ(freeBefore - pool.totalFree(), RtPool::chunkSizeFor(2048 * sizeof(void*)));
    // The IDs run from -3000 to 4161, so negative ones are covered as well.
    for (int32_t id = 0; id < 1024; ++id) ASSERT_TRUE(table.add(node(id * 7 - 3000)));
    EXPECT_FALSE(table.add(node(99999)));
    EXPECT_EQ(table.count(), 1024);
    for (int32_t id = 0; id < 1024; ++id) {
      NodeLike* n = table.findAs<NodeLike>(id * 7 - 3000);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->mID, id * 7 - 3000);
    }
    EXPECT_EQ(table.find(99999), nullptr);
  }
  EXPECT_EQ(pool.totalFree(), freeBefore);
}

TEST_F(IdFixture, AddFindRemove) {
  IdHashTable table(&pool, 16, false);
  NodeLike* a = node(1000);
  NodeLike* twin = node(1000);
  NodeLike* absent = node(5);
  struct Step {
    const char* what;
    bool result;
    bool (IdHashTable::*op)(void*);
    NodeLike* n;
  };
  // The steps build on each other: twin can be neither added nor removed while a holds ID 1000.
  const Step steps[] = {
      {"add", true, &IdHashTable::add, a},
      {"add same record", true, &IdHashTable::add, a},
      {"add another with the same id", false, &IdHashTable::add, twin},
      {"remove the other", false, &IdHashTable::remove, twin},
      {"remove absent", false, &IdHashTable::remove, absent},
      {"remove", true, &IdHashTable::remove, a},
      {"remove again", false, &IdHashTable::remove, a},
  };
  for (const Step& s : steps) EXPECT_EQ((table.*s.op)(s.n), s.result) << s.what;
  EXPECT_EQ(table.count(), 0);
  EXPECT_EQ(table.find(1000), nullptr);
}

TEST_F(IdFixture, RandomAddRemoveAgreesWithModelAcrossCollisions) {
  IdHashTable table(&pool, 32, false);  // 64 slots
  // Ids chosen so that most share a few home slots.
  std::vector<NodeLike*> all;
  // Takes IDs whose home is one of slots 0 to 3, to make records collide, and multiples of 11
  // besides. 48 records against a capacity of 32 let the table fill up.
  for (int32_t id = 0; all.size() < 48; ++id) {
    if ((Hash_Int32(static_cast<uint32_t>(id)) & 63) < 4 || id % 11 == 0) all.push_back(node(id));
  }
  std::vector<bool> in(all.size(), false);
  std::mt19937 rng(99);
  for (int step = 0; step < 10000; ++step) {
    const size_t i = rng() % all.size();
    if (in[i]) {
      ASSERT_TRUE(table.remove(all[i]));
      in[i] = false;
    } else {
      const bool full = table.count() == 32;
      ASSERT_EQ(table.add(all[i]), !full);
      in[i] = !full;
    }
    // Checking all records after each step points to the very step that broke a probe run.
    for (size_t k = 0; k < all.size(); ++k) {
      ASSERT_EQ(table.find(all[k]->mID), in[k] ? all[k] : nullptr) << "step " << step;
    }
  }
}

TEST_F(IdFixture, GrowthTakesTheNewArrayFromThePoolAndReturnsTheOld) {
  const size_t freeBefore = pool.totalFree();
  {
    IdHashTable table(&pool, 4, true);
    for (int32_t id = 0; id < 100; ++id) ASSERT_TRUE(table.add(node(id)));
    // 128 slots hold 64 records, so 100 need 256. The pool is short of just that one array, which
    // shows that the smaller ones went back as the table grew.
    EXPECT_EQ(table.size(), 256);
    EXPECT_EQ(freeBefore - pool.totalFree(), RtPool::chunkSizeFor(256 * sizeof(void*)));
    for (int32_t id = 0; id < 100; ++id) EXPECT_NE(table.find(id), nullptr);
  }
  EXPECT_EQ(pool.totalFree(), freeBefore);
}

// Teardown may release the pool's areas before the table goes.
TEST_F(IdFixture, TableOutlivingThePoolsAreasReturnsNothing) {
  auto table = std::make_unique<IdHashTable>(&pool, 16, false);
  ASSERT_TRUE(table->add(node(1)));
  pool.freeAll();
  // The table is destroyed while the pool object still lives. Its array went with the areas, so
  // the destructor must not put it back; free bytes of 0 confirm that.
  table.reset();
  EXPECT_EQ(pool.totalFree(), 0u);
  EXPECT_EQ(pool.areaCount(), 0);
}

TEST(IdHashTableTest, ExhaustedPoolRaisesTheAllocationError) {
  RtPool tiny(poolArea, poolRelease, 4096, 0);
  try {
    // With 8-byte pointers 2048 slots need 16384 bytes, more than the 4096 in the pool, so the
    // constructor throws.
    IdHashTable table(&tiny, 1024, false);
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FAILURE IN SERVER: HashTable allocation failed: out of memory!\n");
  }
  // A failed construction has to leave the pool as it was, with nothing taken.
  EXPECT_EQ(tiny.totalFree(), 4096u);
}

}  // namespace
