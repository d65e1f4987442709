/*
 * Builds synth definition images in memory, high byte first, in the layout of a chosen version.
 * The add methods of SynthDefBuilder collect constants, controls, names, units and variants, and
 * those that return an index number them in call order, which is how inputs refer to them. body()
 * then writes the lists through a ByteWriter, and synthDefImage() puts a file header before one or
 * more bodies. References between the lists are not checked.
 */
#include "test-tools/synthdef_writer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvane::test {

void ByteWriter::i8(int32_t v) { mData.push_back(static_cast<uint8_t>(v & 0xFF)); }

// Keeps the low 16 bits: -1 becomes FF FF, and 70000 is cut to 4464. Going through unsigned makes
// the shift plain for negative values.
void ByteWriter::i16(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  mData.push_back(static_cast<uint8_t>(u >> 8));
  mData.push_back(static_cast<uint8_t>(u));
}

void ByteWriter::u16(uint32_t v) { i16(static_cast<int32_t>(v & 0xFFFF)); }

void ByteWriter::i32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) mData.push_back(static_cast<uint8_t>(u >> shift));
}

// Writes the bit pattern, so -0 and NaN payloads survive; 1.0 gives 3F 80 00 00.
void ByteWriter::f32(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  i32(bits);
}

// Four bytes from version 2 on, two before. It also carries indexes, so the unit -1 of a constant
// input comes out as FF FF or FF FF FF FF.
void ByteWriter::count(int32_t v, int version) {
  if (version >= 2)
    i32(v);
  else
    i16(v);
}

// The length has a single byte: 256 would be written as 0 and the text after it read as the next
// fields, hence the throw.
void ByteWriter::pstring(const std::string& s) {
  if (s.size() > 255) throw std::logic_error("pstring longer than 255 bytes: " + s);
  i8(static_cast<int32_t>(s.size()));
  raw(s.data(), s.size());
}

void ByteWriter::raw(const std::vector<uint8_t>& bytes) { mData.insert(mData.end(), bytes.begin(), bytes.end()); }

void ByteWriter::raw(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  mData.insert(mData.end(), p, p + size);
}

SynthDefBuilder::SynthDefBuilder(std::string name) : mName(std::move(name)) {}

// Appends even when the value is already there; constant() is the one that reuses an equal entry.
int SynthDefBuilder::addConstant(float value) {
  mConstants.push_back(value);
  return static_cast<int>(mConstants.size()) - 1;
}

// The -1 stands where a unit index would, marking the input as a constant. Asking for 0.5 twice
// gives the same index both times.
SynthDefInput SynthDefBuilder::constant(float value) {
  for (size_t i = 0; i < mConstants.size(); ++i) {
    // Bitwise, so that 0 and -0 (or two NaNs) stay distinct constants.
    if (std::memcmp(&mConstants[i], &value, sizeof value) == 0) return {-1, static_cast<int32_t>(i)};
  }
  return {-1, addConstant(value)};
}

int SynthDefBuilder::addControl(float defaultValue) {
  mControls.push_back(defaultValue);
  return static_cast<int>(mControls.size()) - 1;
}

int SynthDefBuilder::addControl(const std::string& name, float defaultValue) {
  const int index = addControl(defaultValue);
  mParams.push_back({name, index});
  return index;
}

// One name covers the whole run and points at its first control. With two controls present, three
// defaults take indexes 2, 3 and 4, and the name gets 2.
int SynthDefBuilder::addControls(const std::string& name, std::initializer_list<float> defaults) {
  const int first = static_cast<int>(mControls.size());
  for (float v : defaults) mControls.push_back(v);
  mParams.push_back({name, first});
  return first;
}

// The index is stored as given, so a control can have a second name.
void SynthDefBuilder::addParamName(const std::string& name, int32_t firstControl) {
  mParams.push_back({name, firstControl});
}

// Every output runs at the unit's own rate; a negative count gives no outputs instead of a huge
// size.
int SynthDefBuilder::addUnit(const std::string& className, Rate rate, std::vector<SynthDefInput> inputs, int numOutputs,
                             int special) {
  std::vector<Rate> outputRates(static_cast<size_t>(numOutputs < 0 ? 0 : numOutputs), rate);
  return addUnitWithOutputs(className, rate, std::move(inputs), std::move(outputRates), special);
}

int SynthDefBuilder::addUnitWithOutputs(const std::string& className, Rate rate, std::vector<SynthDefInput> inputs,
                                        std::vector<Rate> outputRates, int special) {
  mUnits.push_back({className, rate, std::move(inputs), std::move(outputRates), special});
  return static_cast<int>(mUnits.size()) - 1;
}

// Takes one output per control present now, so call it after the last control has been added:
// later ones get no output here.
int SynthDefBuilder::controlUnit(const std::string& className, Rate rate) {
  mControlUnit = addUnit(className, rate, {}, static_cast<int>(mControls.size()));
  return mControlUnit;
}

void SynthDefBuilder::addVariant(const std::string& name, std::vector<float> defaults) {
  mVariants.push_back({name, std::move(defaults)});
}

// Kept whatever the version, but body() writes these values only from version 3 on.
void SynthDefBuilder::setTiming(int32_t blockSize, int32_t blockSizeControl, float resampleFactor,
                                int32_t resampleControl) {
  mBlockSize = blockSize;
  mBlockSizeControl = blockSizeControl;
  mResampleFactor = resampleFactor;
  mResampleControl = resampleControl;
}

// The order of the sections is the format itself, as nothing in the bytes labels them. Builder
// state is left alone, so one builder can be written in several versions.
std::vector<uint8_t> SynthDefBuilder::body(int version) const {
  ByteWriter w;
  w.pstring(mName);

  w.count(static_cast<int32_t>(mConstants.size()), version);
  for (float v : mConstants) w.f32(v);

  w.count(static_cast<int32_t>(mControls.size()), version);
  for (float v : mControls) w.f32(v);

  w.count(static_cast<int32_t>(mParams.size()), version);
  for (const Param& p : mParams) {
    w.pstring(p.name);
    w.count(p.first, version);
  }

  w.count(static_cast<int32_t>(mUnits.size()), version);
  for (const Unit& u : mUnits) {
    w.pstring(u.className);
    w.i8(static_cast<int8_t>(u.rate));
    w.count(static_cast<int32_t>(u.inputs.size()), version);
    // Both counts precede the special index and the lists, so a reader knows how many inputs and
    // output rates follow.
    w.count(static_cast<int32_t>(u.outputRates.size()), version);
    w.i16(u.special);
    for (const SynthDefInput& in : u.inputs) {
      w.count(in.unit, version);
      w.count(in.index, version);
    }
    for (Rate r : u.outputRates) w.i8(static_cast<int8_t>(r));
  }

  if (version >= 1) {
    // This count stays 16 bits wide in every version that has it, unlike those written with
    // count().
    w.u16(static_cast<uint32_t>(mVariants.size()));
    for (const Variant& v : mVariants) {
      w.pstring(v.name);
      // A variant always carries one value per control; pad or cut a short or long list.
      for (size_t i = 0; i < mControls.size(); ++i) w.f32(i < v.defaults.size() ? v.defaults[i] : 0.f);
    }
  } else if (!mVariants.empty()) {
    // Version 0 has no place for variants; throwing keeps them from being dropped silently.
    throw std::logic_error("version 0 definitions cannot carry variants");
  }

  if (version >= 3) {
    w.i32(mBlockSize);
    w.i32(mBlockSizeControl);
    w.f32(mResampleFactor);
    w.i32(mResampleControl);
  }
  return std::move(w.data());
}

std::vector<uint8_t> SynthDefBuilder::bytes(int version) const { return synthDefImage(version, {this}); }

std::vector<uint8_t> synthDefHeader(int32_t version, int32_t numDefs) {
  ByteWriter w;
  w.raw("HXgf", 4);
  w.i32(version);
  w.i16(numDefs);
  return std::move(w.data());
}

std::vector<uint8_t> synthDefImage(int version, const std::vector<const SynthDefBuilder*>& defs) {
  ByteWriter w;
  w.raw(synthDefHeader(version, static_cast<int32_t>(defs.size())));
  for (const SynthDefBuilder* def : defs) {
    // Built before anything is written, because version 3 puts the length ahead of the body: 100
    // bytes of body give a length of 104. Earlier versions carry no length, and the bodies simply
    // follow one another.
    std::vector<uint8_t> body = def->body(version);
    // The length counts its own four bytes.
    if (version >= 3) w.i32(static_cast<int32_t>(body.size() + 4));
    w.raw(body);
  }
  return std::move(w.data());
}

}  // namespace orvane::test
