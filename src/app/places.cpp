#include "app/places.h"

#include <filesystem>

namespace quillery::app {

bool linuxDesktop(const fonts::Env& env) { return env.OS == "linux"; }

std::string xdgBase(const fonts::Env& env, std::string_view variable, std::string_view fallback) {
  const std::string set = env.get({variable});
  if (!set.empty() && set.front() == '/') return std::filesystem::path(set).lexically_normal().string();
  if (env.Home.empty()) return std::string(fallback);
  return (std::filesystem::path(env.Home) / fallback).lexically_normal().string();
}

}  // namespace quillery::app
