#include "cli/service/SettingsStorage.h"

namespace Tavro::CLI {

const std::shared_ptr<SettingsStorage>& globalSettingsStorage()
{
    // Never destroyed: a thread may end the process while the store is in use.
    static const auto& storage = *new std::shared_ptr<SettingsStorage>(createSettingsStorage());
    return storage;
}

}  // namespace Tavro::CLI
