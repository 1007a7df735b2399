#pragma once
// The extended preview behind ordinal 118, with the block limit of its run
// as an argument (0 or less: the interpreter's default), for callers inside
// the tree that must bound a run by lines as well (the fuzz targets).

#include <cstdint>
#include <string>

#include "bxcore/preview.h"

namespace bx::api {

int run_preview_ex(const std::string& config_path, const std::string& program_path, BxPreviewPoseFn callback,
                   void* user, int max_arc_segments, BxPreviewLineFn line_callback, void* line_user,
                   const BxPreviewOptions* options, BxPreviewResult* result, int32_t max_iterations = 0);

}  // namespace bx::api
