// Compiled against the header generated from empty.json: no events and no
// secret names still make a header, with an empty list of names.
#include <string_view>

#include "shared_names.h"

static_assert(mirvo::shared::kSecretNames.empty());
static_assert(mirvo::shared::kStorageKey.empty());
static_assert(mirvo::shared::kNoteMax == 0);

int main() { return 0; }
