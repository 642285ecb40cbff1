#include "fonts/records.h"

namespace quillery::fonts {

std::string Env::get(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    auto it = Vars.find(std::string(name));
    if (it != Vars.end() && !it->second.empty()) return it->second;
  }
  return {};
}

const WindowsLists* windowsOf(const std::optional<OSLists>& lists) {
  if (!lists || !lists->Windows) return nullptr;
  return &*lists->Windows;
}

}  // namespace quillery::fonts
