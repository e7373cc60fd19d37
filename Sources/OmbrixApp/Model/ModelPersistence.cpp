// Recent files, remembered settings, presets and session files. (Minimal
// stand-ins until the persistence code lands: nothing is stored yet.)

#include "Model/AppModel.hpp"

#include "Basics/L10n.hpp"

namespace fennik {

void AppModel::noteRecent(const std::filesystem::path&) {}

StackSettings AppModel::rememberedSettings(const StackSettings& templ) const { return templ; }

void AppModel::rememberSettings() {}

void AppModel::loadSession(const std::filesystem::path&) {}

} // namespace fennik
