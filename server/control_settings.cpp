/*
 * Turns the control part of a message into calls on a ControlTarget, without knowing what the
 * target changes. Both readers take a key with ControlRef_Read and then hand over numbers through
 * set and mapping strings through ControlSettings_ApplyMapping. The reader object carries the
 * position, so each helper goes on exactly where the one before it stopped.
 */
#include "server/control_settings.h"

#include <cstdint>

#include "server/hash_table.h"
#include "server/perform_osc.h"

namespace orvane {
namespace {

// One element of a pair's value or array: true when it took its control.
bool ReadElement(OscArgReader& args, ControlTarget& target, const ControlRef& control, int64_t offset) {
  if (args.hasTypeTags() && args.nextTag() == 's')
    return ControlSettings_ApplyMapping(target, control, offset, args.nextString(nullptr));
  // A tag whose data are missing gives no number: nothing is set to a default.
  const std::optional<float> value = args.nextNumber();
  // Returning false keeps the array offset where it is, so the next usable element takes this
  // control instead.
  if (!value) return false;
  target.set(control, offset, *value);
  return true;
}

// The elements after an opening "[", up to its "]" or the end of the
// arguments. Each turn reads or skips one argument.
void ReadArray(OscArgReader& args, ControlTarget& target, const ControlRef& control) {
  args.skip();  // the "["
  int64_t depth = 1;
  int64_t offset = 0;
  // The end of the tags is the way out for an array that was not closed.
  while (depth > 0 && args.nextTag() != '\0') {
    const char tag = args.nextTag();
    if (tag == '[') {
      args.skip();
      ++depth;
      offset = 0;
    } else if (tag == ']') {
      args.skip();
      --depth;
    } else if (ReadElement(args, target, control, offset)) {
      ++offset;
    }
  }
}

}  // namespace

ControlRef ControlRef_Read(OscArgReader& args) {
  ControlRef control;
  if (args.hasTypeTags() && args.nextTag() == 's') {
    control.byName = true;
    const char* text = args.nextString(nullptr);
    if (text) {
      control.text = text;
      control.validName = Name_Store(control.name, kParamNameWords, text);
      control.hash = Hash_Name(control.name);
    }
  } else {
    control.index = args.nextInt(0);
  }
  return control;
}

int64_t ControlRef_BusNumber(const char* text) {
  if (!text || text[0] == '\0' || text[1] == '\0') return -1;
  int64_t bus = 0;
  for (const char* p = text + 1; *p >= '0' && *p <= '9'; ++p) {
    bus = bus * 10 + (*p - '0');
    // Checked after each digit, so the 64-bit product cannot overflow however many digits follow:
    // "c99999999999" gives 2147483647.
    if (bus > INT32_MAX) return INT32_MAX;
  }
  return bus;
}

bool ControlSettings_ApplyMapping(ControlTarget& target, const ControlRef& control, int64_t offset, const char* text) {
  if (!text || (text[0] != 'c' && text[0] != 'a')) return false;
  target.map(control, offset, ControlRef_BusNumber(text), text[0] == 'a');
  return true;
}

void ControlSettings_ReadPairs(OscArgReader& args, ControlTarget& target) {
  // The smallest pair is 8 bytes, a 4-byte control and a 4-byte value.
  while (args.remain() >= 8) {
    const ControlRef control = ControlRef_Read(args);
    if (args.hasTypeTags() && args.nextTag() == '[') {
      ReadArray(args, target, control);
    } else {
      ReadElement(args, target, control, 0);
    }
  }
}

void ControlSettings_ReadGroups(OscArgReader& args, ControlTarget& target) {
  while (!args.atEnd()) {
    const ControlRef control = ControlRef_Read(args);
    const int32_t count = args.nextInt(0);
    // The callback must consume one argument per call, since the offset advances with each value,
    // whether or not it set something.
    args.forEachGroupValue(count, [&](int64_t offset) {
      if (args.hasTypeTags() && args.nextTag() == 's') {
        ControlSettings_ApplyMapping(target, control, offset, args.nextString(nullptr));
      } else {
        target.set(control, offset, args.nextFloat(0.f));
      }
    });
  }
}

}  // namespace orvane
