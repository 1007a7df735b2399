/*
 * Overlays a profile's axis settings on a motor record that the caller has already filled. Reader
 * joins a prefix and a key name, then picks the config call by the field's type, so the same read
 * serves whole numbers, doubles and booleans. Two of the values are corrected after reading: an
 * output type outside the enum and a motion threshold below 1. The homing keys sit one level
 * deeper and go through a second Reader.
 */
#include "link/motor_record.h"

#include "bxcore/config.h"

namespace bxtarvik {
namespace {

struct Reader {
  const std::string& path;
  const std::string& prefix;

  std::string key(const char* name) const { return prefix + name; }
  void read(const char* name, int32_t& value) const {
    value = bx_config_get_int(path.c_str(), key(name).c_str(), value);
  }
  void read(const char* name, double& value) const {
    value = bx_config_get_double(path.c_str(), key(name).c_str(), value);
  }
  void read(const char* name, bool& value) const {
    value = bx_config_get_bool(path.c_str(), key(name).c_str(), value ? 1 : 0) != 0;
  }
};

}  // namespace

void readAxisConfig(const std::string& path, const std::string& prefix, MotorRecord& r) {
  const Reader in{path, prefix};
  in.read("outputId", r.outputId);
  in.read("inputSrc", r.inputSrc);
  in.read("feedbackSrc", r.feedbackSrc);
  in.read("feedbackId", r.feedbackId);
  // An enum class does not bind to the int32_t overload, so the type is read through a plain
  // integer and range-checked before the cast back.
  int32_t outputType = static_cast<int32_t>(r.outputType);
  in.read("outputType", outputType);
  // A stored 7, for instance, ends as kDisabled with outputNeverSet true, which tells it from a 0
  // chosen in the profile.
  if (outputType < 0 || outputType > 3) {
    outputType = 0;
    r.outputNeverSet = true;
  }
  r.outputType = static_cast<MotorOutputKind>(outputType);
  // The flag is only ever raised here: a true already in the record stays true.
  if (r.outputType == MotorOutputKind::kDisabled &&
      bx_config_get_int(path.c_str(), in.key("outputNeverSet").c_str(), 0) != 0)
    r.outputNeverSet = true;
  in.read("soemId", r.soemId);
  in.read("pidEnabled", r.pidEnabled);
  in.read("pgain", r.pgain);
  in.read("igain", r.igain);
  in.read("dgain", r.dgain);
  in.read("deadband", r.deadband);
  in.read("maxErrorI", r.maxErrorI);
  in.read("bias", r.bias);
  in.read("velFFGain", r.velFFGain);
  in.read("lowPassFilter", r.lowPassFilter);
  in.read("inputGain", r.inputGain);
  in.read("feedbackGain", r.feedbackGain);
  in.read("mfe", r.mfe);
  in.read("motionThreshold", r.motionThreshold);
  if (r.motionThreshold < 1) r.motionThreshold = 4;
  in.read("backlash", r.backlash);
  in.read("backlashSpeed", r.backlashSpeed);
  in.read("absoluteEncoder", r.absoluteEncoder);
  in.read("absoluteEncoderOffset", r.absoluteEncoderOffset);
  in.read("alignmentThreshold", r.alignmentThreshold);
  in.read("alignmentVelocity", r.alignmentVelocity);
  in.read("ampEnable", r.ampEnable);
  in.read("limitLo", r.limitLo);
  in.read("limitHi", r.limitHi);
  in.read("homeSensor", r.homeSensor);
  // The braces matter: they keep the temporary prefix string alive as long as homing, whose member
  // is only a reference to it.
  const Reader homing{path, prefix + "homing."};
  homing.read("useHomeSensor", r.useHomeSensor);
  homing.read("useIndexPulse", r.useIndexPulse);
  homing.read("useEcatHoming", r.useEcatHoming);
  homing.read("useInPlaceHoming", r.useInPlaceHoming);
  homing.read("derefOnDisarm", r.derefOnDisarm);
  homing.read("homeDir", r.homeDir);
  homing.read("homeSpeed", r.homeSpeed);
  homing.read("homeAccel", r.homeAccel);
  homing.read("backoffSpeed", r.backoffSpeed);
  homing.read("homeOffset", r.homeOffset);
  homing.read("slaveMisalignment", r.slaveMisalignment);
  homing.read("independentHome", r.independentHome);
}

}  // namespace bxtarvik
