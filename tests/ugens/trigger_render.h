// What the trigger and pan family tests share: one unit under test fed by
// audio-rate sequences ("TestSeq"), controls or constants, rendered at a
// block size; the replies its synth sends to a notified client, decoded.
//
//   const SeqRow row{"Trig1 pulse", "Trig1", {Seq({0, 1, 0, 0, 0}), Const(2.f / 48000)}};
//   const Outputs out = RenderSeqRow(row, 64, 5);   // out[output][sample]
#pragma once

#include <gtest/gtest.h>
#include <osc/OscReceivedElements.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/delay_test_support.h"

namespace orvane::test {

// One input: an audio-rate sequence (played from the unit's first sample on,
// repeating), a control "i<k>" or a constant.
struct SeqIn {
  enum Kind { kSeq, kControl, kConstant } kind;
  std::vector<float> seq;
  float value;
};
inline SeqIn SeqOf(std::vector<float> values) { return {SeqIn::kSeq, std::move(values), 0.f}; }
inline SeqIn CtlOf(float value) { return {SeqIn::kControl, {}, value}; }
inline SeqIn ConstOf(float value) { return {SeqIn::kConstant, {}, value}; }

struct SeqRow {
  std::string label;
  std::string unit;
  std::vector<SeqIn> inputs;
  Rate rate = Rate::Audio;
  int outputs = 1;
};

// The definition of the row, its sequences installed as TestSeq tables 1 ..
// (the harness must exist; RegisterTestSeq is run).
inline SynthDefBuilder SeqRowDef(const SeqRow& row, const std::string& defName = "row") {
  RegisterTestSeq();
  std::vector<UnitIn> in;
  int table = 1;
  for (const SeqIn& i : row.inputs) {
    switch (i.kind) {
      case SeqIn::kSeq:
        SeqTables()[static_cast<size_t>(table)] = i.seq;
        in.push_back(Seq(table++));
        break;
      case SeqIn::kControl: in.push_back(Ctl(i.value)); break;
      case SeqIn::kConstant: in.push_back(Const(i.value)); break;
    }
  }
  return OneUnit(row.unit.c_str(), row.rate, in, row.outputs, defName);
}

// A row and the samples of its unit's output 0 that the units' rules give.
struct SeqCase {
  SeqRow row;
  std::vector<float> expected;
};

// Every case rendered at block sizes 64, 48, 10 and 1 gives its expected
// samples.
inline void ExpectCasesAtEveryBlockSize(const std::vector<SeqCase>& cases);

// Every output of the row's unit for `samples` samples at block size `block`.
inline Outputs RenderSeqRow(const SeqRow& row, int32_t block, int64_t samples) {
  RenderHarness h(block);
  if (!Start(h, SeqRowDef(row), 1000)) {
    ADD_FAILURE() << row.label << ": not started";
    return {};
  }
  return RenderOutputs(h, 1000, samples);
}

inline void ExpectCasesAtEveryBlockSize(const std::vector<SeqCase>& cases) {
  for (const SeqCase& c : cases) {
    for (int32_t block : kFormBlockSizes) {
      SCOPED_TRACE(c.row.label + std::string(" at block ").append(std::to_string(block)));
      const Outputs out = RenderSeqRow(c.row, block, static_cast<int64_t>(c.expected.size()));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(FirstDifference(out[0], c.expected), -1);
    }
  }
}

// One block of synth `id`'s last unit: each output's samples of the block
// (one sample at control rate).
inline Outputs RenderOneBlock(RenderHarness& h, int32_t id) {
  Unit* unit = LastUnit(h, id);
  if (!unit) return {};
  h.RenderBlock();
  Outputs out;
  for (uint32_t c = 0; c < unit->mNumOutputs; ++c)
    out.emplace_back(unit->mOutBuf[c], unit->mOutBuf[c] + unit->mBlockLength);
  return out;
}

// Synth 1000's last unit rendered block by block, control "i<k>" set with
// "n_set" before a block when asked: the block's samples of output 0.
struct BlockByBlock {
  RenderHarness h;
  explicit BlockByBlock(int32_t block = 64) : h(block) {}
  std::vector<float> Next(int control = -1, float value = 0.f) {
    if (control >= 0) {
      EXPECT_EQ(h.Set(1000, std::string("i").append(std::to_string(control)), value), 0);
    }
    const Outputs out = RenderOneBlock(h, 1000);
    return out.empty() ? std::vector<float>{} : out[0];
  }
};

// A decoded message: address, int arguments, float arguments (in order).
struct Message {
  std::string address;
  std::vector<int32_t> ints;
  std::vector<float> floats;
};

inline std::vector<Message> Decode(const std::vector<CapturedReply>& replies) {
  std::vector<Message> out;
  for (const CapturedReply& r : replies) {
    const osc::ReceivedMessage m(
        osc::ReceivedPacket(r.bytes.data(), static_cast<osc::osc_bundle_element_size_t>(r.bytes.size())));
    Message d{m.AddressPattern(), {}, {}};
    for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a) {
      if (a->IsInt32()) d.ints.push_back(a->AsInt32());
      if (a->IsFloat()) d.floats.push_back(a->AsFloat());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The messages with this address.
inline std::vector<Message> WithAddress(const std::vector<Message>& all, const std::string& address) {
  std::vector<Message> out;
  for (const Message& m : all)
    if (m.address == address) out.push_back(m);
  return out;
}

// Registers the harness's client 1 for notifications ("/notify 1").
inline void Notify(RenderHarness& h) {
  ASSERT_EQ(h.Perform(Osc("/notify", [](auto& p) { p << 1; })), 0);
  h.harness().TakeReplies();
}

}  // namespace orvane::test
