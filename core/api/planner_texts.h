#pragma once
// Texts of a planner that callers may keep while the planner lives (its
// configuration path). The planner hands out copies; the exported interface
// keeps each distinct text here until the planner is destroyed through it.

class BxTP;

namespace bx::api {

// The planner's current configuration path, as a text that stays valid until
// forget_planner(tp). "" for a null planner. Never throws.
const char* planner_config_path(BxTP* tp) noexcept;

// Releases the texts kept for a planner that is being destroyed.
void forget_planner(const BxTP* tp) noexcept;

}  // namespace bx::api
