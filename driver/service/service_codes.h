#pragma once
// Message codes of the service parts.

namespace bxtarvik::service_code {

// The ladder bridge's warnings (its information lines carry no code).
constexpr int kLadderWarning = 27008;

}  // namespace bxtarvik::service_code
