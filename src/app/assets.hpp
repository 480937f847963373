// The embedded page, generated at build time from the page build's output directory.
#pragma once

#include "shell/context.hpp"

namespace app {

// The page's files and its script hash; static data for the whole process.
shell::AssetTable embedded_assets();

}  // namespace app
