#include "app.h"

namespace mirvo {

int run(int, char**) { return 101; }
Status setup_app(fw::App&) { return {}; }
void on_second_instance(fw::App&, const std::vector<std::string>&, const std::string&) {}
fw::CommandResult quit_mirvo(fw::App& app) {
  app.exit(0);
  return json(nullptr);
}

}  // namespace mirvo
