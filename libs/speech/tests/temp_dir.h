#pragma once

#include "support/testing/files.h"

namespace speech_test {

using support::testing::read_file;
using support::testing::TempDir;
using support::testing::write_file;

}  // namespace speech_test
