// Compiled against the header generated from escaped.json: every text reads
// back exactly as written in the config.
#include <string_view>

#include "shared_names.h"

using namespace std::string_view_literals;
namespace s = mirvo::shared;

static_assert(s::kOrigin == "app://a\"b\\c"sv);
static_assert(s::kStorageKey == "k\x01\n9\t\\"sv);
static_assert(s::kNoteMax == 7);
static_assert(s::kEventQuote == "x\"y"sv);
static_assert(s::kEventSlash == "a\\b"sv);
static_assert(s::kEventPlain == "p"sv);
static_assert(s::kSecretNames.size() == 4);
static_assert(s::kSecretNames[0] == "s\"1"sv);
static_assert(s::kSecretNames[1] == "s\\2"sv);
static_assert(s::kSecretNames[2] == "s;3"sv);
static_assert(s::kSecretNames[3] == "\\\"}; int broken = 1; //"sv);

int main() { return 0; }
