#include "fonts/tables.h"

namespace quillery::fonts {

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

int rankOf(std::string_view origin) {
  if (origin == "own") return 0;
  if (origin == "optional") return 1;
  if (origin == "system") return 2;
  return 3;
}

}  // namespace quillery::fonts
