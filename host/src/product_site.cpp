#include "product_site.h"

namespace mirvo {

fw::CommandResult open_site_in_browser(fw::App&) {
  return fail("产品页暂不可用。");
}

}  // namespace mirvo
