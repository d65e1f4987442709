// Test-only writer of "HXgf" synth-definition data.
//
// Tests describe a definition in a few lines of C++ and get the exact bytes a
// client would send with "d_recv" or put in a ".hxsyndef" file:
//
//   SynthDefBuilder def("sine");
//   int freq = def.addControl("freq", 440.f);
//   int osc  = def.addUnit("SinOsc", Rate::Audio, {def.control(freq), def.constant(0.f)}, 1);
//   def.addUnit("Out", Rate::Audio, {def.constant(0.f), def.output(osc)}, 0);
//   def.addVariant("low", {220.f});
//   std::vector<uint8_t> bytes = def.bytes(2);
//
// The builder does not validate: inputs may name units, outputs or constants
// that do not exist, names may be longer than the reader accepts, so that
// tests can write malformed definitions as easily as good ones. ByteWriter is
// public for tests that need to hand-craft or patch bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvane::test {

// Calculation rates as they are stored in the data.
enum class Rate : int8_t { Scalar = 0, Control = 1, Audio = 2, Demand = 3 };

// Big-endian byte appender.
class ByteWriter {
 public:
  void i8(int32_t v);
  void i16(int32_t v);
  void i32(int32_t v);
  void u16(uint32_t v);
  void f32(float v);
  // A count or index: int16 in versions 0 and 1, int32 in versions 2 and 3.
  void count(int32_t v, int version);
  // One length byte then the bytes; longer than 255 bytes is a test bug and throws.
  void pstring(const std::string& s);
  void raw(const std::vector<uint8_t>& bytes);
  void raw(const void* data, size_t size);

  std::vector<uint8_t>& data() { return mData; }
  const std::vector<uint8_t>& data() const { return mData; }
  size_t size() const { return mData.size(); }

 private:
  std::vector<uint8_t> mData;
};

// One input of a unit: a unit's output, or a constant when unit is -1.
struct SynthDefInput {
  int32_t unit;
  int32_t index;  // output index, or constant index when unit is -1
};

class SynthDefBuilder {
 public:
  explicit SynthDefBuilder(std::string name);

  // Adds a constant and returns its index (duplicates are kept).
  int addConstant(float value);
  // The input that reads the constant `value`, added on first use.
  SynthDefInput constant(float value);
  // The input that reads output `output` of unit `unit`.
  static SynthDefInput output(int unit, int output = 0) { return {unit, output}; }
  // The input that reads output `output` of the Control unit added by controlUnit().
  SynthDefInput control(int controlIndex) const { return {mControlUnit, controlIndex}; }

  // Unnamed control; returns its index.
  int addControl(float defaultValue);
  // Control with a parameter name covering it; returns its index.
  int addControl(const std::string& name, float defaultValue);
  // Several consecutive controls under one parameter name; returns the first index.
  int addControls(const std::string& name, std::initializer_list<float> defaults);
  // A parameter name entry as written, without adding controls.
  void addParamName(const std::string& name, int32_t firstControl);

  // Adds a unit whose outputs all run at its own rate; returns its index.
  int addUnit(const std::string& className, Rate rate, std::vector<SynthDefInput> inputs, int numOutputs,
              int special = 0);
  // Adds a unit with explicit output rates; returns its index.
  int addUnitWithOutputs(const std::string& className, Rate rate, std::vector<SynthDefInput> inputs,
                         std::vector<Rate> outputRates, int special = 0);
  // Adds a unit of class `className` (default "Control") with one control-rate output per
  // control, so that control() inputs work; returns its index.
  int controlUnit(const std::string& className = "Control", Rate rate = Rate::Control);

  // A variant: a name and a full set of control defaults (versions 1 to 3).
  void addVariant(const std::string& name, std::vector<float> defaults);

  // The four timing fields written by version 3.
  void setTiming(int32_t blockSize, int32_t blockSizeControl, float resampleFactor, int32_t resampleControl);

  const std::string& name() const { return mName; }
  size_t numControls() const { return mControls.size(); }
  size_t numUnits() const { return mUnits.size(); }

  // The definition alone, as it appears in the body of an image of `version`
  // (without the version 3 length field).
  std::vector<uint8_t> body(int version) const;
  // A whole image holding this one definition.
  std::vector<uint8_t> bytes(int version) const;

 private:
  struct Unit {
    std::string className;
    Rate rate;
    std::vector<SynthDefInput> inputs;
    std::vector<Rate> outputRates;
    int special;
  };
  struct Param {
    std::string name;
    int32_t first;
  };
  struct Variant {
    std::string name;
    std::vector<float> defaults;
  };

  std::string mName;
  std::vector<float> mConstants;
  std::vector<float> mControls;
  std::vector<Param> mParams;
  std::vector<Unit> mUnits;
  std::vector<Variant> mVariants;
  int mControlUnit = -1;
  int32_t mBlockSize = 0;
  int32_t mBlockSizeControl = 0;
  float mResampleFactor = 1.f;
  int32_t mResampleControl = 0;
};

// An image of several definitions, in the given order.
std::vector<uint8_t> synthDefImage(int version, const std::vector<const SynthDefBuilder*>& defs);
// The image header alone: "HXgf", version, number of definitions.
std::vector<uint8_t> synthDefHeader(int32_t version, int32_t numDefs);

}  // namespace orvane::test
