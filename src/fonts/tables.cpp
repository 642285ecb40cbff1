#include "fonts/tables.h"

namespace quillery::fonts {

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

}  // namespace quillery::fonts
