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

  // "/orvane/..." messages. True when the message was one of the commands.
  bool handleOrvaneCommand(const DrainCallCtx& call, const uint8_t* message, uint32_t length);
  // "/clock/..." messages (and any other address of the default route).
  bool handleLinkCommand(const DrainCallCtx& call, const uint8_t* message, uint32_t length);

  // The rows of the "/orvane/" and the engine's "/clock/" command tables,
  // for the command reference.
  [[nodiscard]] static std::vector<ControlCommandFacts> orvaneCommands();
  [[nodiscard]] static std::vector<ControlCommandFacts> clockCommands();

  // What one answer of a "/orvane/" or "/clock/" message may take, by the
  // row that serves it (ControlComponent::answerBound).
  [[nodiscard]] static std::optional<uint32_t> orvaneAnswerBound(std::string_view address);
  [[nodiscard]] static std::optional<uint32_t> clockAnswerBound(std::string_view address);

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
    [[nodiscard]] std::optional<uint32_t> answerBound(std::string_view address) const override {
      return orvaneAnswerBound(address);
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
    [[nodiscard]] std::optional<uint32_t> answerBound(std::string_view address) const override {
      return clockAnswerBound(address);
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
