// No fontconfig to link: the program never asks for a lister here.
#include "fonts/fontconfig.h"

namespace quillery::fonts {

std::string FontconfigVersion() { return {}; }

int RunFontconfigLister(int /*in*/, int /*out*/) { return 1; }

}  // namespace quillery::fonts
