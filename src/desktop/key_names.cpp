/*
 * Turns the written name of a key into a DesktopKey. parse_key_name() lower-cases the name and
 * looks it up in a fixed table; a name without an entry goes to first_code_point(), a strict UTF-8
 * decoder that reads one character and reports the bytes it took. Neither reports an error: empty
 * or broken input gets a substitute character.
 */
#include "desktop/key_names.hpp"

#include <string>
#include <utility>

namespace kelo::desktop {

namespace key_names_detail {

using Entry = std::pair<std::string_view, NamedKey>;

// Compared with lower-cased text, so an entry containing a capital would never match.
constexpr Entry kNames[] = {
    {"up", NamedKey::Up},         {"down", NamedKey::Down},         {"left", NamedKey::Left},
    {"right", NamedKey::Right},   {"home", NamedKey::Home},         {"end", NamedKey::End},
    {"pageup", NamedKey::PageUp}, {"page_up", NamedKey::PageUp},    {"pagedown", NamedKey::PageDown},
    {"page_down", NamedKey::PageDown}, {"tab", NamedKey::Tab},      {"esc", NamedKey::Escape},
    {"escape", NamedKey::Escape}, {"enter", NamedKey::Enter},       {"return", NamedKey::Enter},
    {"space", NamedKey::Space},   {"backspace", NamedKey::Backspace}, {"del", NamedKey::Delete},
    {"delete", NamedKey::Delete}, {"shift", NamedKey::Shift},       {"ctrl", NamedKey::Control},
    {"control", NamedKey::Control}, {"alt", NamedKey::Alt},         {"win", NamedKey::Meta},
    {"meta", NamedKey::Meta},     {"command", NamedKey::Meta},      {"windows", NamedKey::Meta},
    {"f1", NamedKey::F1},         {"f2", NamedKey::F2},             {"f3", NamedKey::F3},
    {"f4", NamedKey::F4},         {"f5", NamedKey::F5},             {"f6", NamedKey::F6},
    {"f7", NamedKey::F7},         {"f8", NamedKey::F8},             {"f9", NamedKey::F9},
    {"f10", NamedKey::F10},       {"f11", NamedKey::F11},           {"f12", NamedKey::F12},
};

// Every accepted name is ASCII, so a name with other letters cannot match
// whatever their lower case; ASCII lower-casing decides.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace key_names_detail

char32_t first_code_point(std::string_view text, std::size_t* used) {
  auto set_used = [used](std::size_t n) {
    if (used) *used = n;
  };
  if (text.empty()) {
    set_used(0);
    return U'\0';
  }
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  // The high bits of the first byte give the sequence length; 0 marks a byte that cannot start
  // one.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > text.size()) {
    // A broken sequence uses up one byte only, so a caller advancing by this length resumes at the
    // very next byte.
    set_used(1);
    return U'\uFFFD';
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) {
      set_used(1);
      return U'\uFFFD';
    }
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Smallest value allowed for each length, which refuses overlong forms: C0 AF decodes to 0x2F,
  // below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    set_used(1);
    return U'\uFFFD';
  }
  set_used(n);
  return cp;
}

// "Ctrl" gives Control, "A" stays the character A, and "F13", having no entry, gives the character
// F.
DesktopKey parse_key_name(std::string_view name) {
  const std::string lower = key_names_detail::lower_ascii(name);
  if (!lower.empty()) {
    for (const auto& [text, key] : key_names_detail::kNames) {
      if (text == lower) return DesktopKey{key, U'\0'};
    }
  }
  if (name.empty()) return DesktopKey{std::nullopt, U' '};
  return DesktopKey{std::nullopt, first_code_point(name)};
}

}  // namespace kelo::desktop
