// Writing the product page to a private folder and opening it in the browser.
#pragma once

#include "framework/framework.h"

namespace mirvo {

fw::CommandResult open_site_in_browser(fw::App& app);  // sync

}  // namespace mirvo
