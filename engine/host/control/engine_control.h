// The engine's own control component: commands under "/orvane/" (the
// engine host itself: notifications, devices and drivers, inputs,
// recording, the clock offset) and under "/clock/" (Link visibility, peer
// name, Link Audio, clock notifications), each answered at the command's
// address plus ".reply".
//
// The engine owns one and routes both prefixes to it unless the host handed
// in components of its own; the handlers run on the gateway thread.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/host/control/control_dispatch.h"
#include "osc/src/osc/control_command_row.h"

namespace orvane {

class OrvaneEngine;
class OscEgress;
class SuperClock;

class EngineControl {
 public:
  // Fixed at boot, before the gateway starts.
  void attach(OrvaneEngine* engine, OscEgress* egress, SuperClock* clock) {
    mEngine = engine;
    mEgress = egress;
    mClock = clock;
  }

  // "/orvane/..." messages the door let through. True when the message was
  // one of the commands.
  bool handleOrvaneCommand(const DrainCallCtx& call, const uint8_t* message, uint32_t length);
  // A "/orvane/" message the door refuses: the failure reply of its row's
  // command, where it has one (true); false leaves it to the door.
  bool refuseOrvaneCommand(const DrainCallCtx& call, const ControlRefusal& refusal);
  // "/clock/..." messages the door let through (and any other address of
  // the default route).
  bool handleLinkCommand(const DrainCallCtx& call, const uint8_t* message, uint32_t length);
  // A "/clock/" message the door refuses, an address no row takes too:
  // answered "/clock/unsupported" as the clock answers a value it refuses.
  bool refuseLinkCommand(const DrainCallCtx& call, const ControlRefusal& refusal);

  // The rows of the "/orvane/" and the engine's "/clock/" command tables,
  // for the control side's door and the command reference.
  [[nodiscard]] static std::vector<ControlCommandFacts> orvaneCommands();
  [[nodiscard]] static std::vector<ControlCommandFacts> clockCommands();

  // The two handlers as control components for the route table.
  ControlComponent& orvaneComponent() { return mOrvane; }
  ControlComponent& clockComponent() { return mLink; }

 private:
  class OrvaneRoute final : public ControlComponent {
   public:
    explicit OrvaneRoute(EngineControl& owner) : mOwner(owner) {}
    bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) override {
      return mOwner.handleOrvaneCommand(call, message, length);
    }
    [[nodiscard]] std::vector<ControlCommandFacts> commandRows() const override { return orvaneCommands(); }
    bool refuse(const DrainCallCtx& call, const ControlRefusal& refusal) override {
      return mOwner.refuseOrvaneCommand(call, refusal);
    }

   private:
    EngineControl& mOwner;
  };
  class LinkRoute final : public ControlComponent {
   public:
    explicit LinkRoute(EngineControl& owner) : mOwner(owner) {}
    bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) override {
      return mOwner.handleLinkCommand(call, message, length);
    }
    // The engine's rows, and the clock's own, which a timeline source may
    // come before (clock/clock_commands.h).
    [[nodiscard]] std::vector<ControlCommandFacts> commandRows() const override { return clockCommands(); }
    [[nodiscard]] std::vector<ControlCommandFacts> sourcedCommandRows() const override;
    [[nodiscard]] std::optional<std::string_view> sourcedVerb(std::string_view address) const override;
    bool refuse(const DrainCallCtx& call, const ControlRefusal& refusal) override {
      return mOwner.refuseLinkCommand(call, refusal);
    }

   private:
    EngineControl& mOwner;
  };

  OrvaneEngine* mEngine = nullptr;
  OscEgress* mEgress = nullptr;
  SuperClock* mClock = nullptr;
  OrvaneRoute mOrvane{*this};
  LinkRoute mLink{*this};
};

}  // namespace orvane
