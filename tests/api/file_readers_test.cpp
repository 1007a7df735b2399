// The core's readers of files a host names refuse a path that is no regular
// file at once, with the path and why, instead of waiting in a pipe for a
// writer (with the lock of the interpreter, the plasma block or the
// configuration held) or reading a device without end.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "bxcore/config.h"
#include "bxcore/cutchart_api.h"
#include "bxcore/interp_api.h"
#include "bxcore/planner_api.h"
#include "bxcore/settings_loaders.h"
#include "planner/planner.h"
#include "plasma/plasma_state.h"
#include "support/recording_sink.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"

namespace {

TEST(FileReaders, APipeIsRefusedAtOnceByEveryReader) {
  bxtest::TempDir dir;
  const std::filesystem::path pipe = dir.path() / "named.pipe";
  ASSERT_TRUE(bxtest::make_fifo(pipe));
  const std::string path = pipe.string();
  BxTP* tp = bxAPI_tp_create(BxTPConfig());
  ASSERT_NE(tp, nullptr);
  bxtest::RecordingSink sink;
  auto made = bxAPI_create(BxInterpConfig(), &sink);
  ASSERT_TRUE(made.ok());
  BxInterp* interp = made.value();

  struct Case {
    const char* reader;
    std::function<std::string()> read;  // what the reader says
    std::string said;
  };
  const Case cases[] = {
      {"tool file",
       [&] {
         const auto loaded = bxAPI_load_tool_file(interp, path);
         return loaded.ok() ? std::string("loaded") : loaded.error().message;
       },
       "Cannot open tool file: " + path + " (is not a regular file)"},
      {"overrides file",
       [&] {
         std::string error;
         bx_tp_plasma_block(tp)->load_cut_overrides_file(path.c_str(), &error);
         return error;
       },
       "cannot open the overrides file " + path + " (is not a regular file)"},
      {"configuration store", [&] { return std::to_string(bx_config_get_int(path.c_str(), "a", 7)); }, "7"},
      {"settings loader",
       [&] {
         BxTPConfig config;
         return std::string(bxAPI_tp_config_load_json(path, &config) ? "loaded" : "refused");
       },
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    std::string said;
    EXPECT_TRUE(bxtest::returns_within(
        10, [&] { said = c.read(); }, bxtest::free_reader_of(pipe)));
    EXPECT_EQ(said, c.said);
  }
  bxAPI_interp_stop(interp);
  bxAPI_destroy(interp);
  bxAPI_tp_destroy(tp);
}

}  // namespace
