// The exported I/O catalogue family: the wrappers' null handling, buffer
// copies, per-thread texts and the waits on a planner.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace {

// Exercises the exported I/O catalogue through the catalogue of a planner. Devices and points are
// registered first, bindings then name a point by device and pin, and only resolving the bindings
// lets a signal be driven by name or number. The tests share publish_card for a small card whose
// last binding fails on purpose. Other tests cover registers, diagnostics, the list of unbound
// names and the lifetime of texts handed out as plain pointers, some with a second thread changing
// the data. Waits take the planner instead of the catalogue, because an abort of the planner has
// to end them.
class IoExports : public ::testing::Test {
 protected:
  // A card with one input, one output and one analog output, bound to signals.
  void publish_card() {
    // The returned id is needed to add points to the card, while bindings refer to it by its name,
    // R56. The three points go in the order input, output, analog, and the tests count on that
    // order.
    card_ = bxAPI_io_register_device(io_, "R56", "Motion card");
    bxAPI_io_register_io(io_, card_, "DI.00", "Probe input", kBxIOInput, &input_);
    bxAPI_io_register_io(io_, card_, "DO.00", "Flood relay", kBxIOOutput, &output_);
    bxAPI_io_register_io(io_, card_, "AO.00", "Spindle speed", kBxIOOutput, &analog_);
    // The numbers 3 and 7 let a signal be reached by number; -1 stands for none.
    io_->add_binding("Probe", "R56", "DI.00", "probe", 3, true, false, false);
    io_->add_binding("Coolant Flood", "R56", "DO.00", "flood", 7, true, true, true);
    io_->add_binding("Spindle Speed", "R56", "AO.00", "", -1, true, false, false);
    // Pin DO.99 is never registered, so this binding can be added but fails when it is resolved.
    io_->add_binding("Dust Boot", "R56", "DO.99", "missing pin", -1, true, false, false);
  }

  // io_ is initialised from tp_, so tp_ has to be declared before it.
  BxTP tp_{BxTPConfig{}};
  BxIO* io_ = tp_.io();
  int card_ = -1;
  void* input_ = nullptr;
  void* output_ = nullptr;
  void* analog_ = nullptr;
};

TEST_F(IoExports, DevicesPointsAndTheAvailableList) {
  const int before = bxAPI_io_available_count(io_);  // the planner's own registers
  publish_card();
  ASSERT_GE(card_, 0);
  ASSERT_NE(input_, nullptr);
  EXPECT_STREQ(bxAPI_io_device_name(io_, card_), "R56");
  EXPECT_STREQ(bxAPI_io_device_display(io_, card_), "Motion card");
  EXPECT_EQ(bxAPI_io_available_count(io_), before + 3);
  // Points are listed in the order of registration after the ones already there, so before + 1 is
  // the second point of the card, DO.00.
  EXPECT_EQ(bxAPI_io_available_handle(io_, before + 1), output_);
  EXPECT_STREQ(bxAPI_io_available_pin(io_, before + 1), "DO.00");
  EXPECT_STREQ(bxAPI_io_available_display(io_, before + 1), "Flood relay");
  EXPECT_EQ(bxAPI_io_available_device_id(io_, before + 1), card_);
  EXPECT_STREQ(bxAPI_io_available_device(io_, before + 1), "R56");
  EXPECT_EQ(bxAPI_io_available_type(io_, before + 1), kBxIOOutput);
  EXPECT_EQ(bxAPI_io_find_point(io_, "R56", "DI.00"), input_);
  EXPECT_EQ(bxAPI_io_find_point(io_, "R56", nullptr), nullptr);

  // A bad index gives an empty string, a null handle or -1. The texts are never null, so a caller
  // can use them without a check.
  for (int bad : {-1, 1000}) {
    EXPECT_STREQ(bxAPI_io_device_name(io_, bad), "");
    EXPECT_STREQ(bxAPI_io_device_display(io_, bad), "");
    EXPECT_EQ(bxAPI_io_available_handle(io_, bad), nullptr);
    EXPECT_STREQ(bxAPI_io_available_pin(io_, bad), "");
    EXPECT_STREQ(bxAPI_io_available_display(io_, bad), "");
    EXPECT_EQ(bxAPI_io_available_device_id(io_, bad), -1);
    EXPECT_STREQ(bxAPI_io_available_device(io_, bad), "");
    EXPECT_EQ(bxAPI_io_available_type(io_, bad), -1);
  }

  // Points of a removed device keep their handles but lose their ids.
  const unsigned id = bxAPI_io_reg_id(io_, input_);
  // An id of 0 means that there is no register or point.
  ASSERT_NE(id, 0u);
  EXPECT_EQ(bxAPI_io_reg_by_id(io_, id), input_);
  bxAPI_io_clear_available(io_);
  // Both directions are cut: the handle no longer yields an id, and the id given out earlier no
  // longer yields the handle.
  EXPECT_EQ(bxAPI_io_reg_id(io_, input_), 0u);
  EXPECT_EQ(bxAPI_io_reg_by_id(io_, id), nullptr);
  EXPECT_EQ(bxAPI_io_find_point(io_, "R56", "DI.00"), nullptr);
  bxAPI_io_write(input_, 1.0);  // still safe to use
}

TEST_F(IoExports, RegistersByPathAndByDevice) {
  const unsigned id = bxAPI_io_reg_create(io_, "core/probe/Feed", "Probe feed", 1);
  ASSERT_NE(id, 0u);
  void* reg = bxAPI_io_reg_by_id(io_, id);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(bxAPI_io_is_register(io_, reg), 1);
  EXPECT_EQ(bxAPI_io_reg_persists(io_, reg), 1);
  EXPECT_EQ(bxAPI_io_reg_is_text(io_, reg), 0);
  // The type is read from the point itself, so it works without a catalogue.
  EXPECT_EQ(bxAPI_io_point_type(nullptr, reg), kBxIORegister);
  bxAPI_io_write(reg, 250.0);
  EXPECT_DOUBLE_EQ(bxAPI_io_read(reg), 250.0);

  // The cast gives the null the same type as the string literals, which the braced list needs to
  // have a single element type. A usable path has a slash with a name after it; the rest yield id
  // 0.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "noslash", "trailing/"}) {
    EXPECT_EQ(bxAPI_io_reg_create(io_, bad, "x", 0), 0u) << (bad ? bad : "null");
  }
  EXPECT_EQ(bxAPI_io_reg_create(nullptr, "core/a/b", "x", 0), 0u);

  const int dev = bxAPI_io_register_device(io_, "plc", "PLC registers");
  void* text_reg = nullptr;
  // The display name may be null, and the handle comes back through the last argument.
  bxAPI_io_register_reg(io_, dev, "Message", nullptr, 0, &text_reg);
  ASSERT_NE(text_reg, nullptr);
  EXPECT_EQ(bxAPI_io_reg_persists(io_, text_reg), 0);
  bxAPI_io_write_text(io_, text_reg, "0123456789");
  EXPECT_EQ(bxAPI_io_reg_is_text(io_, text_reg), 1);

  // A short buffer: the read gives the full length, the diagnostics read the
  // length copied.
  char buf[4] = {'x', 'x', 'x', 'x'};
  // The result is the length of the whole text, not of the copy, so a caller sees the cut because
  // 10 is not below the buffer size of 4. Three characters and the terminator fit.
  EXPECT_EQ(bxAPI_io_read_text(io_, text_reg, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "012");
  bxAPI_io_diag_set_text(io_, bxdiag::kConnState, "0123456789");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(bxAPI_io_diag_get_text(io_, bxdiag::kConnState, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "012");

  // A null catalogue still terminates the caller's buffer.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(bxAPI_io_read_text(nullptr, text_reg, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(bxAPI_io_read_text(io_, nullptr, nullptr, 0), 0);

  // The pointer starts out non-null so that the checks below can show that a failed registration
  // sets it to null and does not leave the old value.
  void* ignored = reinterpret_cast<void*>(1);
  bxAPI_io_register_reg(nullptr, 0, "x", "y", 1, &ignored);
  EXPECT_EQ(ignored, nullptr);
  // No device has id 999, so the point is refused although the catalogue itself is valid. The
  // output pointer may also be null, as the last call shows.
  bxAPI_io_register_io(io_, 999, "x", "y", 0, &ignored);
  EXPECT_EQ(ignored, nullptr);
  bxAPI_io_register_io(io_, 999, "x", "y", 0, nullptr);
}

TEST_F(IoExports, FindByPathKeepsItsReasonPerThread) {
  publish_card();
  // Starting with a text of its own shows that the first call really replaces the pointer.
  const char* err = "untouched";
  EXPECT_EQ(bxAPI_io_find_point_path(io_, "", &err), nullptr);
  EXPECT_STREQ(err, "empty I/O path");
  // A null catalogue gives the same reason as an empty path, although the path here is well
  // formed.
  EXPECT_EQ(bxAPI_io_find_point_path(nullptr, "R56/DI.00", &err), nullptr);
  EXPECT_STREQ(err, "empty I/O path");
  EXPECT_EQ(bxAPI_io_find_point_path(io_, "DI.00", &err), nullptr);
  EXPECT_STREQ(err, "I/O path must be \"device/pin\", e.g. \"R56/DI.00\"");

  const char* missing = nullptr;
  EXPECT_EQ(bxAPI_io_find_point_path(io_, "R56/DI.07", &missing), nullptr);
  EXPECT_STREQ(missing, "no I/O pin 'DI.07' on device 'R56'");

  // Another thread's failures do not touch this thread's text.
  std::thread([this] {
    const char* other = nullptr;
    EXPECT_EQ(bxAPI_io_find_point_path(io_, "nowhere/x", &other), nullptr);
    EXPECT_STREQ(other, "no I/O pin 'x' on device 'nowhere'");
  }).join();
  // The join guarantees that the other lookup has finished. This check also comes before the next
  // lookup on this thread, which may replace the text.
  EXPECT_STREQ(missing, "no I/O pin 'DI.07' on device 'R56'");

  EXPECT_EQ(bxAPI_io_find_point_path(io_, "R56/DI.00", &err), input_);
  // Success sets the reason to an empty string, so a reason from an earlier failure does not
  // linger.
  EXPECT_STREQ(err, "");
  EXPECT_EQ(bxAPI_io_find_point_path(io_, "R56/DI.00", nullptr), input_);
}

TEST_F(IoExports, HandedOutTextsSurviveLaterChanges) {
  publish_card();
  // The pointers are fetched before the change and compared after it. They come from different
  // functions, so a later call to one must not disturb the text of another.
  const char* display = bxAPI_io_device_display(io_, card_);
  bxAPI_io_diag_set_text(io_, "sys.firmware", "1.2.3");
  const char* key = bxAPI_io_diag_key(io_, 0);
  const char* text = bxAPI_io_diag_text(io_, 0);
  const char* signal = nullptr;
  ASSERT_EQ(bxAPI_io_resolve_bindings(io_), 1);
  signal = bxAPI_io_binding_signal(io_, 0);

  // Another thread rewrites all of them.
  std::thread([this] {
    // The replacement texts are much longer than the old ones, so a pointer straight into the
    // stored string would be left dangling.
    bxAPI_io_register_device(io_, "R56", "A much longer display name than before, forcing a new buffer");
    bxAPI_io_diag_set_text(io_, "sys.firmware",
                           "a much longer firmware text than before, forcing a new buffer");
    bxAPI_io_diag_clear(io_);
    io_->clear_bindings();
    bxAPI_io_resolve_bindings(io_);
  }).join();

  EXPECT_STREQ(display, "Motion card");
  EXPECT_STREQ(key, "sys.firmware");
  EXPECT_STREQ(text, "1.2.3");
  EXPECT_STREQ(signal, "Probe");
  // The catalogue is really empty by now, so the old texts checked above can only come from copies
  // kept for this thread.
  EXPECT_EQ(bxAPI_io_diag_count(io_), 0);
  EXPECT_STREQ(bxAPI_io_diag_key(io_, 0), "");
  EXPECT_STREQ(bxAPI_io_diag_text(io_, 0), "");
}

TEST_F(IoExports, DiagnosticsReadWhileTheDriverRewritesThem) {
  const std::string short_text = "online";
  const std::string long_text(200, 'x');  // forces a new buffer on every change
  // Setting this key before the driver starts fixes it at index 0; fifo.level comes later and
  // takes the next index, so the reader can rely on index 0.
  bxAPI_io_diag_set_text(io_, bxdiag::kConnState, short_text.c_str());
  std::atomic<bool> done{false};
  std::thread driver([&] {
    for (int i = 0; i < 2000; ++i) {
      // Even rounds write the long text and odd rounds the short one, so the stored length changes
      // on each round.
      bxAPI_io_diag_set_text(io_, bxdiag::kConnState, (i % 2 ? short_text : long_text).c_str());
      bxAPI_io_diag_set(io_, "fifo.level", i);
    }
    done = true;
  });
  int reads = 0;
  // The loop runs until the driver is done and at least 100 reads were made, so a driver that
  // finishes early still leaves something tested.
  while (!done || reads < 100) {
    const std::string text = bxAPI_io_diag_text(io_, 0);
    // A read that mixed two writes would match neither text.
    ASSERT_TRUE(text == short_text || text == long_text) << text;
    ASSERT_STREQ(bxAPI_io_diag_key(io_, 0), bxdiag::kConnState);
    ++reads;
  }
  driver.join();
}

TEST_F(IoExports, BindingsSignalsAndNumberedPoints) {
  publish_card();
  ASSERT_EQ(bxAPI_io_binding_count(io_), 4);
  // Status 0 is a binding not yet resolved. After resolving, 1 means bound and 2 means failed,
  // with the reason in the error text.
  EXPECT_EQ(bxAPI_io_binding_status(io_, 0), 0);
  // Of the four bindings three find their point and Dust Boot does not, which gives the 1 here.
  EXPECT_EQ(bxAPI_io_resolve_bindings(io_), 1);

  EXPECT_STREQ(bxAPI_io_binding_signal(io_, 1), "Coolant Flood");
  EXPECT_STREQ(bxAPI_io_binding_device(io_, 1), "R56");
  EXPECT_STREQ(bxAPI_io_binding_pin(io_, 1), "DO.00");
  EXPECT_STREQ(bxAPI_io_binding_description(io_, 1), "flood");
  EXPECT_EQ(bxAPI_io_binding_number(io_, 1), 7);
  EXPECT_TRUE(bxAPI_io_binding_enabled(io_, 1));
  EXPECT_TRUE(bxAPI_io_binding_active_low(io_, 1));
  EXPECT_TRUE(bxAPI_io_binding_log(io_, 1));
  EXPECT_EQ(bxAPI_io_binding_status(io_, 1), 1);
  EXPECT_EQ(bxAPI_io_binding_status(io_, 3), 2);
  EXPECT_STREQ(bxAPI_io_binding_error(io_, 3), "no I/O pin 'DO.99' on device 'R56'");
  for (int bad : {-1, 4}) {
    EXPECT_STREQ(bxAPI_io_binding_signal(io_, bad), "");
    EXPECT_STREQ(bxAPI_io_binding_error(io_, bad), "");
    EXPECT_EQ(bxAPI_io_binding_number(io_, bad), -1);
    EXPECT_FALSE(bxAPI_io_binding_enabled(io_, bad));
    EXPECT_EQ(bxAPI_io_binding_status(io_, bad), 0);
  }

  // Only bound signals are listed, so the failed Dust Boot is absent and index 3 is already past
  // the end, although four bindings exist.
  ASSERT_EQ(bxAPI_io_signal_count(io_), 3);
  EXPECT_STREQ(bxAPI_io_signal_name(io_, 2), "Spindle Speed");
  EXPECT_STREQ(bxAPI_io_signal_name(io_, 3), "");
  EXPECT_EQ(bxAPI_io_signal_kind(io_, 0), kBxIOInput);
  EXPECT_EQ(bxAPI_io_signal_kind(io_, 3), -1);
  EXPECT_EQ(bxAPI_io_signal_kind_by_name(io_, "Coolant Flood"), kBxIOOutput);
  EXPECT_EQ(bxAPI_io_signal_kind_by_name(io_, nullptr), -1);
  EXPECT_TRUE(bxAPI_io_has_signal(io_, "Probe"));
  EXPECT_FALSE(bxAPI_io_has_signal(io_, "Dust Boot"));

  // Active-low: driving the flood on writes 0 and reads back on.
  bxAPI_io_set_signal(io_, "Coolant Flood", true);
  EXPECT_DOUBLE_EQ(bxAPI_io_read(output_), 0.0);
  EXPECT_TRUE(bxAPI_io_get_signal(io_, "Coolant Flood"));
  bxAPI_io_set_signal_value(io_, "Spindle Speed", 0.75);
  EXPECT_DOUBLE_EQ(bxAPI_io_get_signal_value(io_, "Spindle Speed"), 0.75);
  bxAPI_io_write(input_, 1.0);
  EXPECT_TRUE(bxAPI_io_get_input_num(io_, 3));
  EXPECT_TRUE(bxAPI_io_has_input_num(io_, 3));
  // Inputs and outputs are numbered apart: 7 belongs to the flood output and is therefore unknown
  // as an input.
  EXPECT_FALSE(bxAPI_io_has_input_num(io_, 7));
  EXPECT_TRUE(bxAPI_io_has_output_num(io_, 7));
  EXPECT_EQ(bxAPI_io_output_handle_num(io_, 7), output_);
  bxAPI_io_set_output_num(io_, 7, false);
  // Switching the active-low output off writes 1, the reverse of the 0 seen when it was switched
  // on.
  EXPECT_DOUBLE_EQ(bxAPI_io_read(output_), 1.0);

  bxAPI_io_binding_set_device(io_, 3, nullptr);
  EXPECT_STREQ(bxAPI_io_binding_device(io_, 3), "");
  // Changing the device discards the old failure: the status goes from 2 back to 0 until the
  // bindings are resolved again.
  EXPECT_EQ(bxAPI_io_binding_status(io_, 3), 0);
}

TEST_F(IoExports, TakeUnboundFillsBuffersInOrder) {
  char a[8], b[8], c[8];
  // This test publishes no card, so none of the names is bound and each attempt to set one is
  // noted. The list has to be filled again after each successful take, since taking empties it.
  auto note_three = [this] {
    for (const char* name : {"Air Blast", "Drawbar", "Dust Boot"}) bxAPI_io_set_signal(io_, name, true);
  };
  note_three();
  char* two[] = {a, b};
  // Two of the three noted names fit into the array. Each buffer holds 8 bytes, so the nine
  // characters of Air Blast are cut to seven, while Drawbar fits exactly.
  EXPECT_EQ(bxAPI_io_take_unbound(io_, two, 2, sizeof a), 2);
  EXPECT_STREQ(a, "Air Bla");  // truncated to size - 1
  EXPECT_STREQ(b, "Drawbar");
  char* any[] = {a, b, c};
  EXPECT_EQ(bxAPI_io_take_unbound(io_, any, 3, sizeof a), 0);  // the third name was dropped with the list

  note_three();
  char* gap[] = {a, nullptr, c};
  std::strcpy(c, "keep");
  // Filling stops at the first null buffer, so c keeps its text even though it is valid. The list
  // is emptied all the same, as the next call shows.
  EXPECT_EQ(bxAPI_io_take_unbound(io_, gap, 3, sizeof a), 1);
  EXPECT_STREQ(c, "keep");
  EXPECT_EQ(bxAPI_io_take_unbound(io_, any, 3, sizeof a), 0);

  // Refused calls leave the list alone.
  note_three();
  EXPECT_EQ(bxAPI_io_take_unbound(io_, any, 0, 8), 0);
  // A buffer of one byte has room for the terminator alone, so the call is refused before it
  // touches the list.
  EXPECT_EQ(bxAPI_io_take_unbound(io_, any, 3, 1), 0);
  EXPECT_EQ(bxAPI_io_take_unbound(io_, nullptr, 3, 8), 0);
  EXPECT_EQ(bxAPI_io_take_unbound(nullptr, any, 3, 8), 0);
  // All three names are still there after the four refused calls.
  EXPECT_EQ(bxAPI_io_take_unbound(io_, any, 3, 8), 3);
}

TEST(IoExportsCanonical, TableAndOutOfRange) {
  EXPECT_EQ(bxAPI_io_canonical_signal_count(), 174);
  EXPECT_STREQ(bxAPI_io_canonical_signal_id(0), "ISIG_ESTOP");
  EXPECT_STREQ(bxAPI_io_canonical_signal_name(100), "Spindle On");
  EXPECT_EQ(bxAPI_io_canonical_signal_kind(100), 1);
  // The table has 174 entries, so 173 is the last valid index.
  for (int bad : {-1, 174}) {
    EXPECT_EQ(bxAPI_io_canonical_signal_kind(bad), -1);
    EXPECT_STREQ(bxAPI_io_canonical_signal_id(bad), "");
    EXPECT_STREQ(bxAPI_io_canonical_signal_name(bad), "");
  }
}

TEST_F(IoExports, DiagnosticsByKeyAndIndex) {
  bxAPI_io_diag_set(io_, "fifo.level", 12.5);
  bxAPI_io_diag_set_text(io_, bxdiag::kConnState, "online");
  EXPECT_TRUE(bxAPI_io_diag_has(io_, "fifo.level"));
  EXPECT_FALSE(bxAPI_io_diag_has(io_, "fifo.other"));
  EXPECT_DOUBLE_EQ(bxAPI_io_diag_get(io_, "fifo.level"), 12.5);
  // An absent key reads as 0.0, the same as a stored zero, so only bxAPI_io_diag_has tells them
  // apart.
  EXPECT_DOUBLE_EQ(bxAPI_io_diag_get(io_, "absent"), 0.0);
  ASSERT_EQ(bxAPI_io_diag_count(io_), 2);
  // Entries keep the order in which their keys were first set: fifo.level is 0 and the connection
  // state is 1.
  EXPECT_STREQ(bxAPI_io_diag_key(io_, 1), bxdiag::kConnState);
  EXPECT_STREQ(bxAPI_io_diag_text(io_, 1), "online");
  EXPECT_DOUBLE_EQ(bxAPI_io_diag_value(io_, 0), 12.5);
  EXPECT_DOUBLE_EQ(bxAPI_io_diag_value(io_, 2), 0.0);
  char buf[16];
  EXPECT_EQ(bxAPI_io_diag_get_text(io_, "absent", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  // With a null buffer or a size of 0 nothing can be copied, so the result is 0 although the key
  // holds a text.
  EXPECT_EQ(bxAPI_io_diag_get_text(io_, bxdiag::kConnState, nullptr, 16), 0);
  EXPECT_EQ(bxAPI_io_diag_get_text(io_, bxdiag::kConnState, buf, 0), 0);
  bxAPI_io_diag_clear(io_);
  EXPECT_EQ(bxAPI_io_diag_count(io_), 0);
}

TEST(IoExportsNull, ANullCatalogueGivesNeutralResults) {
  EXPECT_EQ(bxAPI_io_register_device(nullptr, "a", "b"), -1);
  EXPECT_EQ(bxAPI_io_device_count(nullptr), 0);
  EXPECT_STREQ(bxAPI_io_device_name(nullptr, 0), "");
  EXPECT_EQ(bxAPI_io_available_count(nullptr), 0);
  EXPECT_EQ(bxAPI_io_available_handle(nullptr, 0), nullptr);
  EXPECT_EQ(bxAPI_io_find_point(nullptr, "a", "b"), nullptr);
  EXPECT_DOUBLE_EQ(bxAPI_io_read(nullptr), 0.0);
  bxAPI_io_write(nullptr, 1.0);
  bxAPI_io_write_text(nullptr, nullptr, "x");
  EXPECT_EQ(bxAPI_io_point_type(nullptr, nullptr), -1);
  EXPECT_EQ(bxAPI_io_is_register(nullptr, nullptr), 0);
  EXPECT_EQ(bxAPI_io_reg_is_text(nullptr, nullptr), 0);
  EXPECT_EQ(bxAPI_io_reg_persists(nullptr, nullptr), 0);
  EXPECT_EQ(bxAPI_io_reg_id(nullptr, nullptr), 0u);
  EXPECT_EQ(bxAPI_io_reg_by_id(nullptr, 1), nullptr);
  EXPECT_EQ(bxAPI_io_binding_count(nullptr), 0);
  EXPECT_STREQ(bxAPI_io_binding_pin(nullptr, 0), "");
  EXPECT_EQ(bxAPI_io_resolve_bindings(nullptr), 0);
  EXPECT_EQ(bxAPI_io_signal_count(nullptr), 0);
  EXPECT_FALSE(bxAPI_io_get_signal(nullptr, "Probe"));
  bxAPI_io_set_signal(nullptr, "Probe", true);
  EXPECT_FALSE(bxAPI_io_get_input_num(nullptr, 1));
  EXPECT_EQ(bxAPI_io_output_handle_num(nullptr, 1), nullptr);
  bxAPI_io_diag_set(nullptr, "k", 1.0);
  EXPECT_FALSE(bxAPI_io_diag_has(nullptr, "k"));
  EXPECT_STREQ(bxAPI_io_diag_key(nullptr, 0), "");
  EXPECT_STREQ(bxAPI_io_diag_text(nullptr, 0), "");
  bxAPI_io_diag_clear(nullptr);
  // A limit of 0.0 means no time limit, so a missing planner has to be refused before any waiting
  // begins.
  EXPECT_FALSE(bxAPI_io_wait_point(nullptr, nullptr, true, 0.0));
  EXPECT_FALSE(bxAPI_io_wait_signal(nullptr, "Probe", true, 0.0));
}

TEST_F(IoExports, WaitsEndOnTheStateOrAtOnceForAnUnboundName) {
  publish_card();
  bxAPI_io_resolve_bindings(io_);
  // No time limit: returning at all shows the name was refused at once.
  EXPECT_FALSE(bxAPI_io_wait_signal(&tp_, "Dust Boot", true, 0.0));
  // A null name or null point is refused in the same way as an unbound name, because no state
  // could ever end such a wait.
  EXPECT_FALSE(bxAPI_io_wait_signal(&tp_, nullptr, true, 0.0));
  EXPECT_FALSE(bxAPI_io_wait_point(&tp_, nullptr, true, 0.0));
  EXPECT_TRUE(bxAPI_io_wait_point(&tp_, input_, false, 0.0));  // already so

  // The write may land before or after the wait begins, and both orders pass because the wait
  // tests the state and not a change of it.
  std::thread setter([this] { bxAPI_io_write(input_, 1.0); });
  EXPECT_TRUE(bxAPI_io_wait_signal(&tp_, "Probe", true, 0.0));
  // The input is still on, so this second wait ends at once without another write.
  EXPECT_TRUE(bxAPI_io_wait_point(&tp_, input_, true, 0.0));
  setter.join();

  // An abort ends a wait without a time limit.
  std::thread aborter([this] { tp_.abort(); });
  // The input stays at 1, so waiting for it to go off can end only through the abort, and the
  // result is false. The abort may even come before the wait has begun.
  EXPECT_FALSE(bxAPI_io_wait_point(&tp_, input_, false, 0.0));
  aborter.join();
}

}  // namespace
