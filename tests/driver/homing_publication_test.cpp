// What a host reads about homing the moment the machine shows connected: a
// host may enable and home at once, and a set-up published a period later
// would make it conclude there is nothing to home.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver/scripted_card.h"
#include "link/card_protocol.h"

namespace drivertest {
namespace {

TEST(HomingPublication, TheSetUpIsThereWhenTheConnectionShows) {
  ScriptedCard card;
  const std::string zSensor =
      R"({ "motor": 2, "outputType": 1, "outputId": 2, "inputSrc": 3, "homing": { "useHomeSensor": true } })";
  Machine m(
      profileText("\"devicePort\": " + std::to_string(card.port()) +
                  ", \"fifoPollMs\": 14, \"detectPeriodMs\": 300, \"linkTimeoutMs\": 2000, \"axes\": [ " +
                  zSensor + " ]"),
      linkedApi());
  m.start();
  ASSERT_TRUE(card.waitFor(
      [](const auto& all) {
        for (const auto& d : all)
          if (d.size() >= 8 &&
              bxtarvik::baseId(bxtarvik::getU32(d.data() + 4)) == bxtarvik::msg::SET_SESSION_ID)
            return true;
        return false;
      },
      15));
  // From the session on, without a pause between reads: the set-up must be
  // there at the first read that shows the connection, not a period later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (m.diag(bxdiag::kConnState) != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(m.diag(bxdiag::kConnState), 1);
  ASSERT_TRUE(m.hasDiag(bxdiag::kSysHomeableAxes));
  EXPECT_EQ(m.diag(bxdiag::kSysHomeableAxes), 1);
  EXPECT_EQ(m.diag("axisZ.referenced"), 0);
  EXPECT_EQ(m.diag(bxdiag::kSysHoming), 0);
}

}  // namespace
}  // namespace drivertest
