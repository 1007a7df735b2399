// Default bodies of the motion sink. A sink that implements only the two moves
// still runs every program: outputs switch at once, input waits succeed, and
// card-run cycles degrade to plain feed moves.

#include "bxcore/sink.h"

BxSink::~BxSink() = default;

void BxSink::dwell(double) {}
void BxSink::set_spindle(int, double, int) {}
void BxSink::set_css(double, double) {}
void BxSink::set_coolant(bool, bool) {}
void BxSink::select_tool(int) {}
void BxSink::change_tool() {}
void BxSink::program_stop(int) {}
void BxSink::offsets_changed(const BxPose&, const BxPose&) {}
void BxSink::probe_move(const BxPose&, double, bool, int) {}
void BxSink::set_output(int, bool) {}

void BxSink::set_output_synced(int output, bool on) { set_output(output, on); }

bool BxSink::bxAPI_wait_input(int, int, double) { return true; }

void BxSink::spindle_orient(int, double) {}
void BxSink::set_line_number(int) {}
void BxSink::set_path_mode(bool, double) {}
void BxSink::set_work_offset(const BxPose&) {}
void BxSink::set_feed_mode(int, double) {}
void BxSink::set_tcp(bool, const double*) {}
void BxSink::process_params(const char*, const char*, const char*) {}
void BxSink::program_start() {}

void BxSink::rigid_tap(const BxRigidTapRequest& request) {
  straight_move(request.bottom, request.feed, false);
  straight_move(request.start, request.feed, false);
}

void BxSink::thread_cycle(const BxThreadRequest& request) {
  for (int i = 0; i < request.pass_count && i < kBxMaxThreadPasses; ++i) {
    const BxThreadPass& pass = request.passes[i];
    straight_move(pass.end, request.rpm * pass.lead, false);
  }
}
