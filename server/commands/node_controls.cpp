/*
 * Turns a control reference plus an offset into calls on one node, by name or by index. set and
 * mapBus drop invalid names and offsets that do not fit a 32-bit control number, while offsetRange
 * tells loops beforehand which offsets are worth visiting. Nothing is cached besides the node
 * pointer, so a range reflects the tree as it stands at the call.
 */
#include "server/commands/node_controls.h"

#include <algorithm>
#include <cstdint>

#include "server/graph.h"
#include "server/group.h"
#include "server/node.h"

namespace orvane {
namespace {

// The index of control + offset, or -1 when it cannot name a control.
int64_t IndexOf(const ControlRef& control, int64_t offset) {
  const int64_t i = int64_t{control.index} + offset;
  return i >= 0 && i <= INT32_MAX ? i : -1;
}

// Largest control count of the synths at or below node. Walks without
// recursion, so a deep tree costs no stack.
int64_t MaxControls(const Node* node) {
  if (!node->mIsGroup) return static_cast<const Graph*>(node)->mNumControls;
  int64_t best = 0;
  const Node* n = static_cast<const Group*>(node)->mHead;
  while (n) {
    if (n->mIsGroup) {
      const Node* head = static_cast<const Group*>(n)->mHead;
      if (head) {
        n = head;
        continue;
      }
    } else {
      best = std::max<int64_t>(best, static_cast<const Graph*>(n)->mNumControls);
    }
    while (n != node && !n->mNext) n = n->mParent;
    // The climb has come back to the start, so all branches are done; following mNext from here
    // would walk into node's own siblings.
    if (n == node) break;
    n = n->mNext;
  }
  return best;
}

}  // namespace

void NodeControls::set(const ControlRef& control, int64_t offset, float value) {
  if (control.byName) {
    if (control.validName && offset >= 0 && offset <= INT32_MAX)
      Node_SetControlByName(mNode, control.hash, control.name, static_cast<int32_t>(offset), value);
    return;
  }
  const int64_t i = IndexOf(control, offset);
  if (i >= 0) Node_SetControl(mNode, static_cast<int32_t>(i), value);
}

void NodeControls::mapBus(const ControlRef& control, int64_t offset, int32_t b, bool audio) {
  if (control.byName) {
    if (!control.validName || offset < 0 || offset > INT32_MAX) return;
    const auto o = static_cast<int32_t>(offset);
    if (audio) {
      Node_MapControlToAudioBusByName(mNode, control.hash, control.name, o, b);
    } else {
      Node_MapControlToBusByName(mNode, control.hash, control.name, o, b);
    }
    return;
  }
  const int64_t i = IndexOf(control, offset);
  if (i < 0) return;
  if (audio) {
    Node_MapControlToAudioBus(mNode, static_cast<int32_t>(i), b);
  } else {
    Node_MapControlToBus(mNode, static_cast<int32_t>(i), b);
  }
}

void NodeControls::offsetRange(const ControlRef& control, int64_t count, int64_t* first, int64_t* end) const {
  const int64_t controls = MaxControls(mNode);
  // The position behind a name is not known here, so the full control count is the bound and some
  // offsets may still miss.
  if (control.byName) {
    *first = 0;
    *end = std::clamp<int64_t>(count, 0, controls);
    return;
  }
  *first = std::max<int64_t>(0, -int64_t{control.index});
  *end = std::clamp<int64_t>(controls - control.index, 0, std::max<int64_t>(count, 0));
  // Index -2 with 8 controls and count 4 gives [2, 4), which are controls 0 and 1. Index -5 with
  // count 3 gives first 5 and end 3, so end is raised to make the range empty.
  if (*end < *first) *end = *first;
}

}  // namespace orvane
