// A node as the target of control settings: a synth's own controls, or those
// of every synth below a group (the node commands "n_set", "n_setn",
// "n_fill" and the map commands).
#pragma once

#include <cstdint>

#include "server/control_settings.h"

namespace orvane {

struct Node;

class NodeControls final : public ControlTarget {
 public:
  explicit NodeControls(Node* node) : mNode(node) {}

  // Offsets or indices that name no control change nothing.
  void set(const ControlRef& control, int64_t offset, float value) override;

  // The offsets [first, end) out of 0 .. count - 1 that can name a control of
  // some synth at or below the node; loops over counts visit only these, so a
  // huge count costs no more than the controls that exist.
  void offsetRange(const ControlRef& control, int64_t count, int64_t* first, int64_t* end) const;

 private:
  // A bus past the last bus of its kind changes nothing.
  void mapBus(const ControlRef& control, int64_t offset, int32_t bus, bool audio) override;

  Node* mNode;
};

}  // namespace orvane
