/*
 * Holds the text keys under which diagnostic values are written and looked up, so that both sides
 * compile against the same spelling. Keys without a conversion are used as they stand; those
 * ending in Format must first go through a printf-style call with arguments of the matching types.
 * The constants are inline, so the header can be included in many source files without duplicate
 * definitions. Changing a string changes the key that hosts see, while renaming a constant affects
 * only code compiled against it.
 */
#pragma once
// The names of the diagnostic values the card driver publishes in the
// planner's I/O catalogue. The driver writes them, the SDK and hosts read
// them: one spelling for all. Names with a number in them are printf
// formats.

namespace bxdiag {

inline constexpr char kConnAdcCount[] = "conn.adcCount";
inline constexpr char kConnBoard[] = "conn.board";
inline constexpr char kConnDeviceIp[] = "conn.deviceIp";
inline constexpr char kConnEncoderCount[] = "conn.encoderCount";
// The four keys after this one begin with the same text, so a lookup has to compare the whole key
// and not just a prefix.
inline constexpr char kConnFirmware[] = "conn.firmware";
inline constexpr char kConnFirmwareLine[] = "conn.firmwareLine";
inline constexpr char kConnFirmwareMin[] = "conn.firmwareMin";
inline constexpr char kConnFirmwareMinText[] = "conn.firmwareMinText";
inline constexpr char kConnFirmwareText[] = "conn.firmwareText";
inline constexpr char kConnFpga[] = "conn.fpga";
inline constexpr char kConnFpgaCurrent[] = "conn.fpgaCurrent";
inline constexpr char kConnHwId[] = "conn.hwId";
inline constexpr char kConnMotorCount[] = "conn.motorCount";
inline constexpr char kConnResends[] = "conn.resends";
inline constexpr char kConnSerial[] = "conn.serial";
inline constexpr char kConnStaleStatuses[] = "conn.staleStatuses";
inline constexpr char kConnState[] = "conn.state";

inline constexpr char kEcatDevices[] = "ecat.devices";
inline constexpr char kEcatEnabled[] = "ecat.enabled";
// These keys have two dots, so code that splits a key into group and name must not expect exactly
// one.
inline constexpr char kEcatErrCode[] = "ecat.err.code";
inline constexpr char kEcatErrDevice[] = "ecat.err.device";
inline constexpr char kEcatErrIndex[] = "ecat.err.index";
inline constexpr char kEcatErrVendor[] = "ecat.err.vendor";
inline constexpr char kEcatRx[] = "ecat.rx";
inline constexpr char kEcatStatus[] = "ecat.status";

inline constexpr char kFifoBadLevels[] = "fifo.badLevels";
inline constexpr char kFifoCmdLevel[] = "fifo.cmdLevel";
inline constexpr char kFifoCmdSize[] = "fifo.cmdSize";
inline constexpr char kFifoMin[] = "fifo.min";
inline constexpr char kFifoUnderruns[] = "fifo.underruns";
inline constexpr char kFifoVectors[] = "fifo.vectors";

inline constexpr char kFwBundled[] = "fw.bundled";
inline constexpr char kFwBundledText[] = "fw.bundledText";
inline constexpr char kFwOffer[] = "fw.offer";
// Ends like conn.serial; only the part before the dot keeps the two apart.
inline constexpr char kFwSerial[] = "fw.serial";

inline constexpr char kHomingResult[] = "homing.result";
inline constexpr char kHomingResultText[] = "homing.resultText";
inline constexpr char kHomingSeq[] = "homing.seq";

// The digits in these five names are fixed text, not formats. There are three inputs and two
// outputs, as many as the words in SystemStatus.
inline constexpr char kIoDigIn0[] = "io.digIn0";
inline constexpr char kIoDigIn1[] = "io.digIn1";
inline constexpr char kIoDigIn2[] = "io.digIn2";
inline constexpr char kIoDigOut0[] = "io.digOut0";
inline constexpr char kIoDigOut1[] = "io.digOut1";

inline constexpr char kLadderContention[] = "ladder.contention";
inline constexpr char kLadderCrashEpc[] = "ladder.crashEpc";
inline constexpr char kLadderLastScanUs[] = "ladder.lastScanUs";
inline constexpr char kLadderMaxScanUs[] = "ladder.maxScanUs";
inline constexpr char kLadderMotors[] = "ladder.motors";
inline constexpr char kLadderRunning[] = "ladder.running";
inline constexpr char kLadderScanHz[] = "ladder.scanHz";
inline constexpr char kLadderState[] = "ladder.state";
inline constexpr char kLadderStateText[] = "ladder.stateText";
inline constexpr char kLadderStopReason[] = "ladder.stopReason";

inline constexpr char kLogCode[] = "log.code";
inline constexpr char kLogHead[] = "log.head";
inline constexpr char kLogLevel[] = "log.level";
inline constexpr char kLogMessage[] = "log.message";
inline constexpr char kLogSeq[] = "log.seq";

inline constexpr char kMotionVectorsDropped[] = "motion.vectorsDropped";
inline constexpr char kMotionVectorsResent[] = "motion.vectorsResent";
inline constexpr char kMotionVectorsSent[] = "motion.vectorsSent";

inline constexpr char kPollInHz[] = "poll.inHz";
inline constexpr char kPollOutHz[] = "poll.outHz";
inline constexpr char kPollTargetHz[] = "poll.targetHz";

// A complete key, equal to what kSpindleCmdFormat gives for spindle 0. The two strings must change
// together, or the same value would be sought under two names.
inline constexpr char kSpindle0Cmd[] = "spindle0.cmd";

// This key and the next differ only in the final "ed", so a slip in typing the text by hand would
// still name an existing key.
inline constexpr char kSysArmBlock[] = "sys.armBlock";
inline constexpr char kSysArmBlocked[] = "sys.armBlocked";
inline constexpr char kSysArmed[] = "sys.armed";
inline constexpr char kSysBits[] = "sys.bits";
inline constexpr char kSysDriveOn[] = "sys.driveOn";
inline constexpr char kSysEstop[] = "sys.estop";
inline constexpr char kSysFault[] = "sys.fault";
inline constexpr char kSysFaultCause[] = "sys.faultCause";
inline constexpr char kSysFaultCode[] = "sys.faultCode";
inline constexpr char kSysFeedHold[] = "sys.feedHold";
inline constexpr char kSysHomeableAxes[] = "sys.homeableAxes";
inline constexpr char kSysHoming[] = "sys.homing";
inline constexpr char kSysHomingAxis[] = "sys.homingAxis";

inline constexpr char kTxGcodePackets[] = "tx.gcodePackets";

// From here on the strings are formats. %d takes an int: 3 gives "adc3.mv". A scope channel's name
// field holds 63 characters and a terminator, so a formatted key must stay within that to be used
// there.
inline constexpr char kAdcMvFormat[] = "adc%d.mv";
// The axis goes in as zero-terminated text, not as an index: "X" gives "axisX.referenced". Passing
// a number for %s is undefined behaviour.
inline constexpr char kAxisReferencedFormat[] = "axis%s.referenced";
// %zu needs a size_t; an int variable has to be cast first, since variadic arguments are not
// converted to the type the format expects.
inline constexpr char kEcatCwFormat[] = "ecat.s%zu.cw";
inline constexpr char kEcatDrivePosFormat[] = "ecat.s%zu.drivePos";
// Takes a size_t and then an int: 2 and 5 give "ecat.s2.in5". The inBytes key of the same number
// also starts with "ecat.s2.in", so a prefix search would find both.
inline constexpr char kEcatInFormat[] = "ecat.s%zu.in%d";
inline constexpr char kEcatInBytesFormat[] = "ecat.s%zu.inBytes";
inline constexpr char kEcatOutFormat[] = "ecat.s%zu.out%d";
inline constexpr char kEcatOutBytesFormat[] = "ecat.s%zu.outBytes";
inline constexpr char kEcatPdoFormat[] = "ecat.s%zu.pdo%d";
// Both numbers are size_t here, unlike the in, out and pdo formats, whose second number is an int.
inline constexpr char kEcatSwFormat[] = "ecat.s%zu.sw%zu";
inline constexpr char kHomingAxisMethodFormat[] = "homing.axis%s.method";
inline constexpr char kHomingAxisStateFormat[] = "homing.axis%s.state";
inline constexpr char kHomingAxisWhyFormat[] = "homing.axis%s.why";
inline constexpr char kMotorActualFormat[] = "motor%d.actual";
inline constexpr char kMotorCmdFormat[] = "motor%d.cmd";
inline constexpr char kMotorEncoderFormat[] = "motor%d.encoder";
inline constexpr char kMotorFerrFormat[] = "motor%d.ferr";
inline constexpr char kMotorHomedFormat[] = "motor%d.homed";
inline constexpr char kMotorStatusFormat[] = "motor%d.status";
inline constexpr char kMotorStepGenFormat[] = "motor%d.stepGen";
inline constexpr char kSpindleCmdFormat[] = "spindle%d.cmd";
inline constexpr char kSpindleMaxFormat[] = "spindle%d.max";
inline constexpr char kSpindleRpmFormat[] = "spindle%d.rpm";

}  // namespace bxdiag
