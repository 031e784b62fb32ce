#pragma once

#include "support/testing/files.h"

namespace app::testing {

using support::testing::read_file;
using support::testing::TempDir;
using support::testing::write_file;

}  // namespace app::testing
