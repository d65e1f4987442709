// The head shared by the built-in group type and every synth definition.
//
// A node points at its type; the type's name is what traces, dumps and
// replies print, and its allocation size is what a node of the type takes
// from the real-time pool. A GraphDef begins with this record, so a node's
// type pointer is a GraphDef pointer for every synth.
#pragma once

#include <cstdint>

namespace orvane {

// Words of a node type's name: up to 255 characters and the terminating zero.
inline constexpr int32_t kNodeTypeNameWords = 64;

struct NodeType {
  int32_t mName[kNodeTypeNameWords];  // zero-filled after the text (hashable words)
  uint32_t mHash;                     // Hash_Name of mName
  uint64_t mAllocSize;                // bytes of one node of this type
};

}  // namespace orvane
