// The texts the dialogs show, in English, Spanish and Chinese, and the choice
// of language from the person's preferred languages.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/process.h"
#include "fonts/records.h"

namespace quillery::app {

// One text in the three languages. Keys are lower camel case ("notNow").
struct Text {
  std::string_view key;
  std::string_view en;
  std::string_view es;
  std::string_view zh;
};

// Every text, built at compile time and never changed.
std::span<const Text> texts();

// The language that defaults' list of preferred languages asks for: "es" or
// "zh" when its first entry is that code or begins with it and "-", else "en".
// Only the first non-empty entry counts; any output, however broken, gives
// one of the three.
std::string_view languageOf(std::string_view preferred);

// languageOf the person's preferred languages, read afresh with the defaults
// tool on every call (a language changed in System Settings counts from the
// next text on); "en" whatever the tool does.
std::string_view macLanguage(const ToolRunner& tools);

// The language of a Linux desktop's locale variables, read as gettext reads
// them: LANGUAGE's first entry, else LC_ALL, LC_MESSAGES or LANG (the first
// set), "es_ES.UTF-8" counting as "es"; "en" for the C locale, none set, or
// any language but the three.
std::string_view localeLanguage(const fonts::Env& env);

// The texts a Linux desktop words its own way, and those only it shows.
std::span<const Text> linuxTexts();
// The text of `key` on a Linux desktop: its own wording when linuxTexts has
// one, else textOf.
std::string_view linuxTextOf(std::string_view key, std::string_view language);

// The text of `key` in `language` ("en", "es" or "zh"); empty for a key that
// is not in the table.
std::string_view textOf(std::string_view key, std::string_view language);

// The text of `key` in the language macLanguage gives.
std::string words(const ToolRunner& tools, std::string_view key);

}  // namespace quillery::app
