/*
 * Folds case and splits words by comparing bytes with fixed ASCII characters, so the locale has no
 * say in the result.
 */
#include "engine/host/devices/device_text.h"

namespace orvane {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string foldAsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // For "a " the second round skips the blank and leaves start equal to i, so no empty word is
    // added.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace orvane
