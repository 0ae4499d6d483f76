/*
 * Helpers for fixed-size C buffers: UTF-8/UTF-16 conversion handed to the platform layer for
 * non-null text, copy and append that refuse what would not fit, a printf wrapper that reports cut
 * output, and a UTF-8 validator; failures return null, -1 or false.
 */
#include "util/text.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

std::optional<std::u16string> Utf8ToWide(const char* text) {
  if (text == nullptr) return std::nullopt;
  return platform::Utf8ToUtf16(text);
}

std::optional<std::string> WideToUtf8(const char16_t* text) {
  if (text == nullptr) return std::nullopt;
  return platform::Utf16ToUtf8(text);
}

char* CopyBounded(char* destination, size_t size, const char* source, size_t count) {
  if (destination == nullptr || source == nullptr) return nullptr;
  const size_t length = strnlen(source, count);
  if (length >= size) return nullptr;  // no room for the terminator
  std::memcpy(destination, source, length);
  // Zeroing stops at min(size, count): size 12, count 8 and source "ab" clear bytes 2 to 7, while
  // a source that fills count gets only the terminator at length.
  const size_t clear_end = size < count ? size : count;
  if (clear_end > length) {
    std::memset(destination + length, 0, clear_end - length);
  } else {
    destination[length] = '\0';
  }
  return destination;
}

char* AppendBounded(char* destination, size_t size, const char* source, size_t count) {
  if (destination == nullptr || source == nullptr) return nullptr;
  const size_t used = strnlen(destination, size);
  if (used >= size) return nullptr;  // the destination is not even terminated
  const size_t length = strnlen(source, count);
  // Checked before any write, so a refusal leaves the destination as it was: "abc" plus "defg" in
  // 8 bytes fits (7 < 8), but one more byte does not.
  if (used + length >= size) return nullptr;
  std::memcpy(destination + used, source, length);
  destination[used + length] = '\0';
  return destination;
}

int FormatBoundedV(char* destination, size_t size, const char* format, va_list args) {
  if (destination == nullptr || size == 0 || format == nullptr) return -1;
  const int needed = std::vsnprintf(destination, size, format, args);
  if (needed < 0) {
    destination[0] = '\0';
    return -1;
  }
  // vsnprintf returns the full length it wanted, so a result of 8 for "abcdefgh" in 6 bytes means
  // only "abcde" was kept.
  if (static_cast<size_t>(needed) >= size) return -1;  // cut at size - 1, terminated
  return needed;
}

int FormatBounded(char* destination, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatBoundedV(destination, size, format, args);
  va_end(args);
  return result;
}

bool IsWellFormedUtf8(const char* text, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;         // overlong
      if (lead == 0xED) high = 0x9F;        // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;         // overlong
      if (lead == 0xF4) high = 0x8F;        // above U+10FFFF
    } else {
      return false;
    }
    // Keeps the reads below within size when a sequence is cut by the end.
    if (size - i < length) return false;
    // Only the second byte has a narrowed range; E0 80 AF fails here because 0x80 is below 0xA0.
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}
