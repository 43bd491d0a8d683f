// "updater": the page's update commands over the updater core. check answers the update found
// (or null) behind a handle, with `canInstall` telling whether this platform can install it;
// download keeps the installer in memory; install checks its signature and starts it;
// download_and_install does both. Progress goes over the call's channel `onEvent`. The network work
// runs on the component's own worker, never on the main thread; the component waits for it when it
// goes away.
#pragma once

#include <memory>

#include "host/components.h"

namespace kv::shell {

std::unique_ptr<host::Component> make_updater_component();

}  // namespace kv::shell
