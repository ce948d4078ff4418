#include "cli/service/SettingsStorage.h"

namespace Tavro::CLI {

const std::shared_ptr<SettingsStorage>& globalSettingsStorage()
{
    // Never destroyed: a thread may end the process while the store is in use.
    static const auto& storage = *new std::shared_ptr<SettingsStorage>(createSettingsStorage());
    return storage;
}

namespace {

// Built before main, so the settings file is read at start.
[[maybe_unused]] const std::shared_ptr<SettingsStorage>& g_settingsStorageAtStart = globalSettingsStorage();

}  // namespace

}  // namespace Tavro::CLI
