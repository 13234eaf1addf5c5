#include <gtest/gtest.h>
TEST(Rules, Builds) {}
