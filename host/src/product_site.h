// Writing the product page to a private folder and opening it in the browser.
#pragma once

#include <string>

#include "framework/framework.h"

namespace mirvo {

fw::CommandResult open_site_in_browser(fw::App& app);  // sync

// The private per-user folder the product page is written to:
// "$XDG_RUNTIME_DIR/mirvo-official-site" when that runtime folder is usable,
// else "<user cache folder>/mirvo-official-site". Empty when neither exists.
std::string product_site_folder();

}  // namespace mirvo
