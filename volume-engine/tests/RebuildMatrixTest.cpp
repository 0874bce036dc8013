#include <gtest/gtest.h>

#include "RebuildHarness.h"
