// The firmware service names boards as the card link does.

#include <gtest/gtest.h>

#include "link/board_catalogue.h"

namespace {

TEST(ServiceBoardNames, TheCatalogueNamesBoardsWithTheirAliases) {
  EXPECT_EQ(bxtarvik::boardNameWithAlias(bxtarvik::kBoardR56), "R56 / R55");
  EXPECT_EQ(bxtarvik::boardNameWithAlias(bxtarvik::kBoardQ310), "Q310");
  EXPECT_EQ(bxtarvik::boardNameWithAlias(0x1234), "");
}

}  // namespace
