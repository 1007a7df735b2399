/*
 * Turns one line of text into one operation on a SimCard and one JSON reply. run_command splits
 * the line into words, dispatch picks the command by the first word, and the small parsers turn
 * the remaining words into checked values before the card is called. A bad word throws
 * CommandError from wherever it is found, and run_command turns that into a reply with ok false
 * and the error text. The get commands read the core inside SimCard::inspect and build their JSON
 * there. No state is kept here between lines; what lasts lives in the card.
 */
#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "sim_card.h"
#include "wire.h"

namespace bx::simcard {
namespace {

using nlohmann::json;

// Carries the text of a refused command up to run_command. It does not derive from std::exception,
// so it needs a catch clause of its own and its text reaches the reply without the "the command
// failed" prefix.
struct CommandError {
  std::string text;
};

// Being noreturn lets value-returning functions such as on_off, direction and dispatch end in a
// call to it, and lets a variable be set on just the branches that do not fail.
[[noreturn]] void fail(const std::string& text) { throw CommandError{text}; }

// Runs of blanks count as one separator and there is no quoting, so a word is never empty and
// cannot hold a space. Commands that take free text cut it from the raw line instead. A blank line
// gives an empty list.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Decimal or 0x-prefixed hexadecimal, within [lo, hi].
int64_t integer(const std::string& text, int64_t lo, int64_t hi, const char* what) {
  // A view that sheds the sign and the prefix while text stays whole for the error messages.
  std::string_view s = text;
  int base = 10;
  bool negative = false;
  // The sign is taken off by hand because from_chars into an unsigned type accepts none. It comes
  // before the prefix, so "-0x10" is read as -16, while "--5" and "+5" are refused.
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // from_chars does not skip a 0x prefix itself, even in base 16. A bare "0x" is too short for
  // this branch; it is then read as decimal, stops at the x and is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The pointer check demands that the whole word was used: "12ms" parses as 12 but stops at the
  // m. The ceiling of 2^62 keeps the cast to signed and the negation below from overflowing, and
  // it holds even where the caller passes INT64_MAX as hi.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > (uint64_t{1} << 62)) {
    fail(std::string(what) + " \"" + text + "\" is not a whole number");
  }
  const int64_t value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (value < lo || value > hi) {
    fail(std::string(what) + " " + text + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return value;
}

// Not-a-number and the infinities are accepted, since bad-position needs them. A caller that wants
// a finite value must check for itself, as home-switch does and as fraction does through its
// range. A value too large for a double, such as 1e999, is refused.
double number(const std::string& text, const char* what) {
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (text == "inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    fail(std::string(what) + " \"" + text + "\" is not a number");
  }
  return v;
}

double fraction(const std::string& text, const char* what) {
  const double v = number(text, what);
  // Written as a negated range because comparisons with NaN are false: "nan" fails v >= 0 and is
  // refused, whereas a test for v < 0 or v > 1 would let it through.
  if (!(v >= 0 && v <= 1)) fail(std::string(what) + " " + text + " must be a fraction from 0 to 1");
  return v;
}

// Checks the index itself, so a missing word gets the same error as a wrong one and callers need
// no length check first. w[0] must exist, which run_command ensures.
bool on_off(const std::vector<std::string>& w, size_t i) {
  if (i < w.size() && w[i] == "on") return true;
  if (i < w.size() && w[i] == "off") return false;
  fail("\"" + w[0] + "\" takes on or off");
}

// n counts the command word too: need(w, 3, ...) asks for two arguments. Extra words pass here; it
// is options_from that refuses unknown ones, in the commands that call it.
void need(const std::vector<std::string>& w, size_t n, const char* usage) {
  if (w.size() < n) fail(std::string("usage: ") + usage);
}

// key=value options after the positional words.
struct Options {
  // Kept in the order typed, repeats included. Both lookups take the first match, so in "id=1
  // id=2" the 1 counts.
  std::vector<std::pair<std::string, std::string>> items;
  // True for a name given without a value. "bytes" is a flag, while "bytes=1" is a value and does
  // not count here.
  bool flag(const std::string& name) const {
    for (const auto& [k, v] : items)
      if (k == name && v.empty()) return true;
    return false;
  }
  // Null when the option is absent or its value is empty, so "seed=" acts like no seed at all and
  // the caller's default applies. The pointer leads into items and is good only while this Options
  // lives unchanged.
  const std::string* value(const std::string& name) const {
    for (const auto& [k, v] : items)
      if (k == name && !v.empty()) return &v;
    return nullptr;
  }
};

// first is the index of the first word after the positional ones. Each word is cut at its first
// '=': "id=0x20" gives key "id" and value "0x20", and a word without '=' becomes a key with an
// empty value. An unlisted key is refused, so a mistyped option cannot be silently ignored;
// whether a known key should have a value is left to the caller.
Options options_from(const std::vector<std::string>& w, size_t first,
                     std::initializer_list<const char*> known) {
  Options o;
  for (size_t i = first; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    std::string key = w[i].substr(0, eq);
    std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) fail("unknown option \"" + w[i] + "\" for \"" + w[0] + "\"");
    o.items.emplace_back(std::move(key), std::move(value));
  }
  return o;
}

Direction direction(const std::string& text) {
  if (text == "to-card") return Direction::kToCard;
  if (text == "from-card") return Direction::kFromCard;
  fail("direction \"" + text + "\" must be to-card or from-card");
}

// Upper-case digits without padding, so 0 gives "0x0". The longest result is "0x" plus eight
// digits and the terminator, 11 bytes, within the buffer.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%X", v);
  return buf;
}

// The start of each successful reply; the get commands add their fields to this object.
json ok() { return json{{"ok", true}}; }

// Serves seven link commands in two shapes: loss and link act on the card at once and return,
// while the others fill one LinkRule and share the option parsing at the end. A command word not
// matched below would be added as a plain rule, so dispatch must pass only the words handled here.
json link_command(SimCard& card, const std::vector<std::string>& w) {
  const std::string& c = w[0];
  LinkRule rule;
  // Index of the first option word. Each kind with further positional words moves it past them;
  // drop has none after the direction and keeps 2.
  size_t next = 2;
  if (c == "loss") {
    need(w, 3, "loss <to-card> <from-card> seed=<n>");
    const double to_card = fraction(w[1], "to-card loss");
    const double from_card = fraction(w[2], "from-card loss");
    const Options o = options_from(w, 3, {"seed"});
    const std::string* seed = o.value("seed");
    // Without seed= the seed is 1, so a test that leaves it out still asks for the same one each
    // time.
    card.set_loss(to_card, from_card, seed ? static_cast<uint64_t>(integer(*seed, 0, INT64_MAX, "seed")) : 1);
    return ok();
  }
  if (c == "link") {
    need(w, 2, "link clear");
    if (w[1] != "clear") fail("usage: link clear");
    card.clear_link_rules();
    return ok();
  }
  need(w, 2, "<rule> <to-card|from-card> ...");
  rule.direction = direction(w[1]);
  // One matching datagram unless count= below raises the number. No probability is set, so the
  // LinkRule default stands.
  if (c == "drop") {
    rule.kind = LinkRule::Kind::kLoss;
    rule.remaining = 1;
  } else if (c == "reorder") {
    need(w, 4, "reorder <direction> <fraction> <max ms> [id=] [seq=] [seed=]");
    rule.kind = LinkRule::Kind::kReorder;
    rule.probability = fraction(w[2], "reorder fraction");
    rule.delay_ms = static_cast<int>(integer(w[3], 0, 60000, "reorder hold"));
    next = 4;
  } else if (c == "delay") {
    need(w, 3, "delay <direction> <ms> [id=] [seq=]");
    rule.kind = LinkRule::Kind::kDelay;
    rule.delay_ms = static_cast<int>(integer(w[2], 0, 60000, "delay"));
    next = 3;
  } else if (c == "duplicate") {
    need(w, 3, "duplicate <direction> <fraction> [id=] [seq=] [seed=]");
    rule.kind = LinkRule::Kind::kDuplicate;
    rule.probability = fraction(w[2], "duplicate fraction");
    next = 3;
  }
  // The same four options are taken for all rule kinds. They are applied after the kind has set
  // its own fields, which is how count= can override the 1 that drop starts with.
  const Options o = options_from(w, next, {"id", "seq", "count", "seed"});
  if (const std::string* v = o.value("id")) rule.id = static_cast<int>(integer(*v, 0, 0xFFFF, "id"));
  if (const std::string* v = o.value("seq"))
    rule.sequence = static_cast<int>(integer(*v, 0, 0xFFFF, "sequence"));
  if (const std::string* v = o.value("count"))
    rule.remaining = static_cast<int>(integer(*v, 1, 1 << 30, "count"));
  // The seed belongs to the card's link, not to the rule. It is read after the other options and
  // before the rule is added, so a bad option leaves both the seed and the rules untouched.
  if (const std::string* v = o.value("seed"))
    card.set_link_seed(static_cast<uint64_t>(integer(*v, 0, INT64_MAX, "seed")));
  card.add_link_rule(rule);
  return ok();
}

json identity_command(SimCard& card, const std::vector<std::string>& w) {
  need(w, 3, "identity bootloader|board|firmware|fpga|serial|generation|key|address <value>");
  const std::string& what = w[1];
  const std::string& v = w[2];
  // This one goes through its own setter and not the configuration, so it returns before the
  // update below.
  if (what == "key") {
    if (v != "other" && v != "normal") fail("identity key takes other or normal");
    card.set_other_key(v == "other");
    return ok();
  }
  if (what == "address") {
    if (v != "own" && !platform::parse_ipv4(v, nullptr))
      fail("identity address takes a dotted IPv4 address or own");
  }
  // The number is checked before update_config runs, so a value out of range throws while the
  // configuration is still untouched. The upper limits match the field widths, which keeps the
  // narrowing casts in the callback from losing bits.
  int64_t n = 0;
  if (what == "board" || what == "firmware" || what == "fpga") n = integer(v, 0, 0xFFFF, what.c_str());
  if (what == "serial") n = integer(v, 0, 0xFFFFFFFFll, "serial");
  if (what == "generation") n = integer(v, 0, 255, "generation");
  bool bootloader = false;
  if (what == "bootloader") bootloader = on_off(w, 2);
  bool known = true;
  // An unknown field name changes nothing in the callback and only clears known; the error is
  // raised after update_config has returned, not from inside it.
  card.update_config([&](SimCardConfig& c) {
    if (what == "bootloader")
      c.bootloader = bootloader;
    else if (what == "board")
      c.board_id = static_cast<uint16_t>(n);
    else if (what == "firmware")
      c.firmware = static_cast<uint16_t>(n);
    else if (what == "fpga")
      c.fpga = static_cast<uint16_t>(n);
    else if (what == "serial")
      c.serial = static_cast<uint32_t>(n);
    else if (what == "generation")
      c.generation = static_cast<uint8_t>(n);
    else if (what == "address")
      c.identify_address = v == "own" ? "" : v;
    else
      known = false;
  });
  if (!known) fail("unknown identity field \"" + what + "\"");
  return ok();
}

json spoof_command(SimCard& card, const std::vector<std::string>& w, const std::string& line) {
  need(w, 3, "spoof status <bits> | spoof message <text>");
  std::vector<uint8_t> bytes;
  if (w[1] == "status") {
    // A full-length status frame, zero except for the magic at byte 0, the message id at 4 and the
    // status bits at 8.
    bytes.assign(224, 0);
    put_u32(bytes.data(), kFrameMagic);
    put_u32(bytes.data() + 4, msg::kSystemStatus);
    put_u32(bytes.data() + 8, static_cast<uint32_t>(integer(w[2], 0, 0xFFFFFFFFll, "status bits")));
  } else if (w[1] == "message") {
    // Cut from the raw line so that blanks inside the text survive. The 8 skips "message" and one
    // separator: in "spoof message a  b" the word starts at 6, so the text starts at 14 and keeps
    // both blanks.
    const std::string text = line.substr(line.find("message") + 8);
    // Ten header bytes come before the text: magic at 0, message id at 4 and the 16-bit text
    // length at 8.
    bytes.assign(10 + text.size(), 0);
    put_u32(bytes.data(), kFrameMagic);
    put_u32(bytes.data() + 4, msg::kCardMessage);
    put_u16(bytes.data() + 8, static_cast<uint16_t>(text.size()));
    std::copy(text.begin(), text.end(), bytes.begin() + 10);
  } else {
    fail("usage: spoof status <bits> | spoof message <text>");
  }
  if (!card.send_from_other_port(bytes)) fail("nothing sent: the card has no session (or no second port)");
  return ok();
}

json stats_json(SimCard& card) {
  json out = ok();
  // The core is lent to the callback as const, so what the reply needs is copied into JSON inside
  // it. The references taken here must not be kept past the call.
  card.inspect([&](const CardCore& c) {
    const CardCounters& k = c.counters();
    out["received"] = k.received;
    out["sent"] = k.sent;
    out["refusals"] = k.refusals;
    out["unknownIds"] = k.unknown_ids;
    out["withoutSession"] = k.without_session;
    out["malformed"] = k.malformed;
    out["violations"] = k.violations;
    out["injectedRefusals"] = k.injected_refusals;
    out["injectedIgnores"] = k.injected_ignores;
    out["statusReports"] = k.status_reports;
    out["ticks"] = k.ticks;
    out["arms"] = k.arms;
    out["disarms"] = k.disarms;
    out["sessions"] = k.sessions;
    json texts = json::object();
    for (const auto& [text, count] : c.violation_texts()) texts[text] = count;
    out["violationTexts"] = texts;
    const MotionCounters& mc = c.state().motion.counters;
    out["motion"] = {{"packets", mc.packets},
                     {"vectorPackets", mc.vector_packets},
                     {"droppedPackets", mc.dropped_packets},
                     {"gaps", mc.gaps},
                     {"resendRequests", mc.resend_requests},
                     {"duplicates", mc.duplicates},
                     {"afterGap", mc.after_gap},
                     {"vectorsQueued", mc.vectors_queued},
                     {"vectorsExecuted", mc.vectors_executed},
                     {"vectorsWhileDisarmed", mc.vectors_while_disarmed},
                     {"vectorsOverflowed", mc.vectors_overflowed},
                     {"underruns", mc.underruns},
                     {"dryTicks", mc.dry_ticks},
                     {"orderBreaks", mc.order_breaks},
                     {"cycleTicks", mc.cycle_ticks},
                     {"layoutRefusals", mc.layout_refusals},
                     {"linkTimeouts", mc.link_timeouts},
                     {"lateMessages", mc.late_messages},
                     {"syncChanges", mc.sync_changes},
                     {"overspeedSteps", mc.overspeed_steps},
                     {"lastExecuted", c.state().motion.last_executed},
                     {"fifo", c.state().motion.fifo.size()}};
    // JSON object keys are strings, so the ids become hex text: message id 32 appears as "0x20".
    json received = json::object();
    for (const auto& [id, count] : c.received_per_id()) received[hex(id)] = count;
    out["receivedPerId"] = received;
    json sent = json::object();
    for (const auto& [id, count] : c.sent_per_id()) sent[hex(id)] = count;
    out["sentPerId"] = sent;
  });
  // Fetched in a call of its own after the core was read, so these counts can be slightly newer
  // than the ones above; do not expect the two to balance exactly while traffic runs. Index 0 is
  // the direction to the card, 1 the one from it.
  const LinkCounters l = card.link_counters();
  out["link"] = {{"toCard",
                  {{"seen", l.seen[0]},
                   {"dropped", l.dropped[0]},
                   {"duplicated", l.duplicated[0]},
                   {"delayed", l.delayed[0]}}},
                 {"fromCard",
                  {{"seen", l.seen[1]},
                   {"dropped", l.dropped[1]},
                   {"duplicated", l.duplicated[1]},
                   {"delayed", l.delayed[1]}}}};
  return out;
}

json session_json(SimCard& card) {
  json out = ok();
  card.inspect([&](const CardCore& c) {
    const CardState& s = c.state();
    out["active"] = s.session.active;
    out["sessionId"] = s.session.id;
    out["host"] = s.session.host.address_text();
    out["hostPort"] = s.session.host.port;
    out["periodMs"] = s.session.period_ms;
    out["hostWord"] = hex(s.session.host_word);
    out["driveOn"] = s.drive_on;
    out["enabledMask"] = s.enabled_mask;
    out["estop"] = s.estop;
    out["keylock"] = s.keylock;
    out["latchedFaults"] = hex(s.latched_faults);
  });
  return out;
}

json records_json(SimCard& card) {
  json out = ok();
  card.inspect([&](const CardCore& c) {
    json axes = json::array();
    json pids = json::array();
    // Walks all motor slots, not just the configured number, so a record downloaded for a motor
    // beyond that count still shows. Slots without a record are skipped, which is why each entry
    // carries its motor number.
    for (int m = 0; m < kMaxMotors; ++m) {
      const MotorState& ms = c.state().motors[static_cast<size_t>(m)];
      if (ms.axis.present) {
        const AxisRecord& a = ms.axis;
        // The limit and home inputs go out as stored, as signed 16-bit words: -1 is none, and
        // input 5 active-low is 0x8005, which reads -32763.
        axes.push_back({{"motor", m},
                        {"source", a.source},
                        {"outputType", a.output_type},
                        {"outputId", a.output_id},
                        {"scale", a.scale},
                        {"acceleration", a.acceleration},
                        {"velocity", a.velocity},
                        {"ampEnable", a.amp_enable},
                        {"limitLo", a.limit_lo},
                        {"limitHi", a.limit_hi},
                        {"homeSensor", a.home_sensor},
                        {"backlash", a.backlash},
                        {"backlashSpeed", a.backlash_speed},
                        {"loop", a.loop_on},
                        {"inputGain", a.input_gain}});
      }
      if (ms.pid.present) pids.push_back({{"motor", m}, {"gains", ms.pid.gains}, {"mfe", ms.pid.mfe}});
    }
    out["axes"] = axes;
    out["pids"] = pids;
    const SpindleConfig& sp = c.state().spindles;
    json slots = json::array();
    // Unlike the axes, each slot is listed whatever count says, so the array position is the slot
    // number. An output left at its default shows as 65535.
    for (const SpindleSlot& s : sp.slots) {
      slots.push_back({{"kind", s.kind},
                       {"channel", s.channel},
                       {"scale", s.scale},
                       {"feedback", s.feedback},
                       {"countsPerRev", s.counts_per_rev},
                       {"on", s.out_on},
                       {"cw", s.out_cw},
                       {"ccw", s.out_ccw}});
    }
    out["spindles"] = {{"present", sp.present}, {"count", sp.count}, {"slots", slots}};
    const MiscConfig& mc = c.state().misc;
    out["misc"] = {{"present", mc.present}, {"encoders", mc.encoder_count}, {"flags", mc.flags}};
    const LaserConfig& l = c.state().laser;
    out["laser"] = {{"present", l.present},
                    {"enable", l.enable_output},
                    {"ready", l.ready_input},
                    {"flow", l.flow_input},
                    {"door", l.door_input}};
  });
  return out;
}

json datagrams_json(SimCard& card, const std::vector<std::string>& w) {
  const Options o = options_from(w, 2, {"id", "last", "bytes"});
  // -1 means no filter, as real ids start at 0. It must stay a signed int for that.
  int id = -1;
  if (const std::string* v = o.value("id")) id = static_cast<int>(integer(*v, 0, 0xFFFF, "id"));
  size_t last = 50;
  if (const std::string* v = o.value("last")) last = static_cast<size_t>(integer(*v, 1, 4096, "last"));
  const bool with_bytes = o.flag("bytes");
  json out = ok();
  card.inspect([&](const CardCore& c) {
    json list = json::array();
    const auto& journal = c.journal();
    std::vector<const JournalEntry*> picked;
    // Goes from the newest entry back, and the filter applies before the limit: "id=0x20 last=5"
    // finds the five latest of that id, however much else lies between. The match uses the low 16
    // bits of the id word, so 0x00050020 matches 0x20, while the reply shows the whole word.
    for (auto it = journal.rbegin(); it != journal.rend() && picked.size() < last; ++it)
      if (id < 0 || static_cast<int>(it->id_word & 0xFFFF) == id) picked.push_back(&*it);
    // The picks were gathered newest first; walking them backwards puts the reply in the order of
    // the journal. They are pointers into the journal, so this has to happen within the same
    // inspect call.
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
      const JournalEntry& e = **it;
      json item = {{"id", hex(e.id_word)},
                   {"name", c.message_name(static_cast<uint16_t>(e.id_word & 0xFFFF))},
                   {"size", e.bytes.size()},
                   {"timeMs", static_cast<double>(e.time_ns) / 1e6},
                   {"from", e.from.address_text() + ":" + std::to_string(e.from.port)}};
      if (with_bytes) {
        std::string h;
        char b[4];
        for (uint8_t x : e.bytes) {
          std::snprintf(b, sizeof(b), "%02X", x);
          h += b;
        }
        item["bytes"] = h;
      }
      list.push_back(item);
    }
    out["datagrams"] = list;
  });
  return out;
}

json outputs_json(SimCard& card) {
  json out = ok();
  card.inspect([&](const CardCore& c) {
    const CardState& s = c.state();
    // The 64 outputs go out as two 32-bit words, low half first, as hex takes 32 bits: output 33
    // alone gives "0x0,0x2".
    out["outputs"] =
        hex(static_cast<uint32_t>(s.outputs)) + "," + hex(static_cast<uint32_t>(s.outputs >> 32));
    out["analogOut"] = s.analog_out;
    out["spindleRpm"] = s.spindle_rpm;
    json index = json::array();
    for (const SpindleRun& run : s.motion.spindle) index.push_back(run.index_pulses);
    out["spindleIndexPulses"] = index;
    out["spindleCommand"] = s.motion.spindle_command;
    out["ladderBits"] = hex(s.motion.ladder_bits);
    out["encoderZeroed"] = s.encoder_zeroed;
    json positions = json::array();
    for (int m = 0; m < c.config().motors; ++m) positions.push_back(s.motors[static_cast<size_t>(m)].actual);
    out["positions"] = positions;
  });
  return out;
}

json executed_json(SimCard& card, const std::vector<std::string>& w) {
  const Options o = options_from(w, 2, {"last"});
  size_t last = 20;
  if (const std::string* v = o.value("last")) last = static_cast<size_t>(integer(*v, 1, 16384, "last"));
  json out = ok();
  card.inspect([&](const CardCore& c) {
    const auto& executed = c.state().motion.executed;
    json list = json::array();
    // The test avoids unsigned wrap-around when fewer vectors are held than asked for. With 100
    // held and last=20 the list starts at index 80; with 5 held it starts at 0.
    const size_t from = executed.size() > last ? executed.size() - last : 0;
    for (size_t i = from; i < executed.size(); ++i) {
      const ExecutedVector& e = executed[i];
      json positions = json::array();
      for (int m = 0; m < c.config().motors; ++m) positions.push_back(e.position[static_cast<size_t>(m)]);
      list.push_back({{"number", e.number}, {"line", e.line}, {"tick", e.tick}, {"positions", positions}});
    }
    out["executed"] = list;
    const auto& levels = c.state().motion.fifo_levels;
    // Left out when nothing was sampled, because the minimum and maximum of an empty range point
    // at its end and must not be read. The figures cover all the samples held, not just the span
    // chosen by last=.
    if (!levels.empty()) {
      out["fifoLevels"] = {{"count", levels.size()},
                           {"min", *std::min_element(levels.begin(), levels.end())},
                           {"max", *std::max_element(levels.begin(), levels.end())},
                           {"last", levels.back()}};
    }
  });
  return out;
}

json cycles_json(SimCard& card) {
  json out = ok();
  card.inspect([&](const CardCore& c) {
    const CycleState& k = c.state().cycles;
    json homing = json::array();
    for (int m = 0; m < c.config().motors; ++m) {
      const HomingRun& h = k.homing[static_cast<size_t>(m)];
      // Only the seek and back-off phases count as running, so a motor in another phase reads as
      // not running, and found tells whether its switch was reached.
      homing.push_back(
          {{"motor", m},
           {"running", h.phase == HomingRun::Phase::kSeek || h.phase == HomingRun::Phase::kBackOff},
           {"found", h.found}});
    }
    out["homing"] = homing;
    out["probe"] = {{"armed", k.probe.armed}, {"trips", k.probe.trips}};
    out["tap"] = {{"running", k.tap.phase != TapState::Phase::kIdle}, {"taps", k.tap.taps}};
    out["thread"] = {{"running", k.thread.active},
                     {"geared", k.thread.geared},
                     {"jobs", k.thread.jobs},
                     {"done", k.thread.done}};
    out["tune"] = {{"running", k.tune.active}, {"motor", k.tune.motor}, {"moves", k.tune.moves}};
    out["aborts"] = k.aborts;
  });
  return out;
}

json timing_json(SimCard& card) {
  const TickTiming t = card.tick_timing();
  json out = ok();
  out["ticks"] = t.ticks;
  out["maxLateMs"] = static_cast<double>(t.max_late_ns) / 1e6;
  out["lateOver1ms"] = t.late_over_1ms;
  // Underruns at moments this card's worker or the host was held up (a busy
  // computer) say nothing of the host's stream: against the host's period.
  uint32_t period_ms = 0;
  // Read out first because dry_runs is called outside inspect and needs the period as an argument.
  card.inspect([&](const CardCore& c) { period_ms = c.state().session.period_ms; });
  // Milliseconds to nanoseconds: a period of 10 gives 10,000,000. The cast comes before the
  // product, since in 32 bits anything above 4294 ms would overflow.
  const DryRuns dry = card.dry_runs(static_cast<int64_t>(period_ms) * 1'000'000);
  out["underruns"] = dry.all;
  out["underrunsWhileHeldUp"] = dry.while_held_up;
  return out;
}

json get_command(SimCard& card, const std::vector<std::string>& w) {
  need(w, 2, "get stats|session|records|datagrams|outputs|config|timing|executed");
  const std::string& what = w[1];
  if (what == "stats") return stats_json(card);
  if (what == "session") return session_json(card);
  if (what == "records") return records_json(card);
  if (what == "datagrams") return datagrams_json(card, w);
  if (what == "outputs") return outputs_json(card);
  if (what == "timing") return timing_json(card);
  if (what == "executed") return executed_json(card, w);
  if (what == "cycles") return cycles_json(card);
  if (what == "config") {
    json out = ok();
    // The configuration arrives as JSON text and is parsed again so that it nests in the reply as
    // an object, not as one quoted string.
    out["config"] = json::parse(sim_config_to_json(card.config()));
    return out;
  }
  fail("unknown \"get " + what +
       "\" - try get stats, session, records, datagrams, outputs, config or timing");
}

// refuse has one word more than ignore, the code, so the optional count sits at index 3 or at 2.
// "refuse 0x20 5 3" means id 32, code 5, three times. No count and "always" both give -1; 0 is
// passed on, and by the help text it removes the injected answer.
json answer_command(SimCard& card, const std::vector<std::string>& w) {
  const bool refuse = w[0] == "refuse";
  need(w, refuse ? 3 : 2, refuse ? "refuse <id> <code> [<count>|always]" : "ignore <id> [<count>|always]");
  const uint16_t id = static_cast<uint16_t>(integer(w[1], 0, 0xFFFF, "message id"));
  const uint32_t code = refuse ? static_cast<uint32_t>(integer(w[2], 0, 0xFFFFFFFFll, "refusal code")) : 0;
  const size_t at = refuse ? 3 : 2;
  int count = -1;
  if (w.size() > at && w[at] != "always") count = static_cast<int>(integer(w[at], 0, 1 << 30, "count"));
  card.inject_answer(id, refuse, code, count);
  return ok();
}

json report_command(SimCard& card, const std::vector<std::string>& w) {
  need(w, 3, "report fifo|cmd-level|capacity <n>|real");
  const bool real = w[2] == "real";
  // For "real" the level and the capacity use -1 as their mark for no override. The FIFO level
  // cannot, as a negative number there is itself a value to report, so it gets an empty optional
  // instead.
  const int v = real ? -1 : static_cast<int>(integer(w[2], 0, 1 << 30, "reported value"));
  if (w[1] == "fifo")
    card.set_reported_fifo_level(real ? std::nullopt : std::optional<int32_t>(v));
  else if (w[1] == "cmd-level")
    card.set_reported_command_level(v);
  else if (w[1] == "capacity")
    card.set_reported_capacity(v);
  else
    fail("report takes fifo, cmd-level or capacity");
  return ok();
}

// Each branch returns, so reaching the end means the command is unknown. Arguments are parsed
// before or within the call to the card, so a bad one throws before that call is made. The raw
// line is handed along for the commands that carry free text.
json dispatch(SimCard& card, const std::vector<std::string>& w, const std::string& line) {
  const std::string& c = w[0];
  if (c == "help") return json{{"ok", true}, {"help", command_help()}};
  if (c == "estop") {
    card.set_estop(on_off(w, 1));
    return ok();
  }
  if (c == "keylock") {
    card.set_keylock(on_off(w, 1));
    return ok();
  }
  if (c == "mute") {
    card.set_muted(on_off(w, 1));
    return ok();
  }
  if (c == "input") {
    need(w, 3, "input <n> on|off");
    // The upper limit 95 follows from the card's three 32-bit input words.
    card.set_input(static_cast<int>(integer(w[1], 0, 95, "input")), on_off(w, 2));
    return ok();
  }
  if (c == "analog-in") {
    need(w, 3, "analog-in <channel> <millivolts>");
    card.set_analog_input(static_cast<int>(integer(w[1], 0, kMaxAnalogIn - 1, "channel")),
                          static_cast<int>(integer(w[2], -100000, 100000, "millivolts")));
    return ok();
  }
  if (c == "reboot") {
    card.reboot();
    return ok();
  }
  if (c == "fault") {
    need(w, 2, "fault <bits> [code=<n>] [disarm]");
    const uint32_t bits = static_cast<uint32_t>(integer(w[1], 0, 0xFFFFFFFFll, "fault bits"));
    // The low 20 bits must be clear, so 0x00100001 is refused because of its last bit even though
    // it also holds a valid cause.
    if ((bits & 0x000FFFFFu) != 0) fail("fault bits are the causes 0x00100000 and above");
    const Options o = options_from(w, 2, {"code", "disarm"});
    const std::string* code = o.value("code");
    card.inject_fault(bits, code ? static_cast<uint16_t>(integer(*code, 0, 0xFFFF, "extended code")) : 0,
                      o.flag("disarm"));
    return ok();
  }
  if (c == "motor-status") {
    need(w, 3, "motor-status <motor> <bits>");
    card.set_motor_status_bits(static_cast<int>(integer(w[1], 0, kMaxMotors - 1, "motor")),
                               static_cast<uint16_t>(integer(w[2], 0, 0xFFFF, "status bits")));
    return ok();
  }
  if (c == "bad-position") {
    need(w, 3, "bad-position <motor> nan|inf|-inf|<value> [reports=<n>]");
    const int motor = static_cast<int>(integer(w[1], 0, kMaxMotors - 1, "motor"));
    const double value = number(w[2], "position");
    const Options o = options_from(w, 3, {"reports"});
    const std::string* reports = o.value("reports");
    card.inject_bad_position(motor, value,
                             reports ? static_cast<int>(integer(*reports, 0, 1 << 30, "reports")) : 1);
    return ok();
  }
  if (c == "report") return report_command(card, w);
  if (c == "home-switch" || c == "probe-surface") {
    need(w, 3, "home-switch|probe-surface <motor> <counts>|off");
    const int motor = static_cast<int>(integer(w[1], 0, kMaxMotors - 1, "motor"));
    // Empty stands for "off". The finite check is needed because number lets nan and inf through,
    // and a switch or surface has to be at a real position.
    std::optional<double> at;
    if (w[2] != "off") {
      at = number(w[2], "position");
      if (!std::isfinite(*at)) fail("the position must be a finite number of counts");
    }
    if (c == "home-switch")
      card.set_home_switch(motor, at);
    else
      card.set_probe_surface(motor, at);
    return ok();
  }
  if (c == "spindle") {
    need(w, 4, "spindle <n> stall|no-encoder|no-index on|off");
    const int n = static_cast<int>(integer(w[1], 0, kMaxSpindles - 1, "spindle"));
    // Has no starting value: the branches below set it or fail, and fail does not return.
    SimCard::SpindleTrouble t;
    if (w[2] == "stall")
      t = SimCard::SpindleTrouble::kStall;
    else if (w[2] == "no-encoder")
      t = SimCard::SpindleTrouble::kNoEncoder;
    else if (w[2] == "no-index")
      t = SimCard::SpindleTrouble::kNoIndex;
    else
      fail("spindle takes stall, no-encoder or no-index");
    card.set_spindle_trouble(n, t, on_off(w, 3));
    return ok();
  }
  if (c == "status-bits") {
    const Options o = options_from(w, 1, {"set", "clear"});
    const std::string* set = o.value("set");
    const std::string* clear = o.value("clear");
    // An omitted option goes in as 0, so each call states both masks; "status-bits" alone passes 0
    // for both.
    card.set_status_bits(set ? static_cast<uint32_t>(integer(*set, 0, 0xFFFFFFFFll, "set")) : 0,
                         clear ? static_cast<uint32_t>(integer(*clear, 0, 0xFFFFFFFFll, "clear")) : 0);
    return ok();
  }
  if (c == "refuse" || c == "ignore") return answer_command(card, w);
  if (c == "loss" || c == "link" || c == "drop" || c == "reorder" || c == "delay" || c == "duplicate") {
    return link_command(card, w);
  }
  if (c == "identity") return identity_command(card, w);
  if (c == "message") {
    need(w, 2, "message <text>");
    // Skips the command word and one separator and keeps the rest as typed. Searching for the
    // word, and not counting from 0, allows for blanks before it. The length check above
    // guarantees that text follows.
    card.send_card_message(line.substr(line.find("message") + 8));
    return ok();
  }
  if (c == "spoof") return spoof_command(card, w, line);
  if (c == "get") return get_command(card, w);
  fail("unknown command \"" + c + "\" - \"help\" lists the commands");
}

}  // namespace

// One string literal in adjacent pieces, valid for the life of the program. It is written by hand,
// so a command added to dispatch must be added here too.
const char* command_help() {
  return "estop on|off; keylock on|off; input <n> on|off; analog-in <channel> <mV>; mute on|off; reboot; "
         "fault <bits> [code=<n>] [disarm]; motor-status <motor> <bits>; "
         "bad-position <motor> nan|inf|-inf|<value> [reports=<n>]; report fifo|cmd-level|capacity <n>|real; "
         "status-bits [set=<bits>] [clear=<bits>]; spindle <n> stall|no-encoder|no-index on|off; home-switch "
         "<motor> <counts>|off; probe-surface <motor> <counts>|off; refuse <id> "
         "<code> [<count>|always]; "
         "ignore <id> [<count>|always] (count 0 removes); loss <to-card> <from-card> seed=<n>; "
         "drop to-card|from-card [id=<id>] [seq=<n>] [count=<n>]; "
         "reorder <direction> <fraction> <max ms> [id=] [seq=] [seed=]; delay <direction> <ms> [id=] [seq=]; "
         "duplicate <direction> <fraction> [id=] [seq=] [seed=]; link clear; "
         "identity bootloader on|off | board <id> | firmware <bcd> | fpga <n> | serial <n> | generation <n> "
         "| "
         "key other|normal | address <a>|own; message <text>; spoof status <bits> | spoof message <text>; "
         "get stats|session|records|outputs|config|timing; get executed [last=<n>]; get cycles; get "
         "datagrams [id=<id>] "
         "[last=<n>] [bytes]; help; "
         "quit";
}

// Returns a reply for a blank line and for a failed command as well, so a caller can expect one
// JSON object per line sent. quit does nothing to the card; it sets the flag and leaves the
// stopping to the caller.
CommandResult run_command(SimCard& card, const std::string& line) {
  const std::vector<std::string> words = split(line);
  CommandResult result;
  if (words.empty()) {
    result.json = json{{"ok", false}, {"error", "empty command - \"help\" lists the commands"}}.dump();
    return result;
  }
  if (words[0] == "quit") {
    result.quit = true;
    result.json = ok().dump();
    return result;
  }
  try {
    // dump stays inside the try because the library throws on text that is not valid UTF-8, which
    // a reply might contain.
    result.json = dispatch(card, words, line).dump();
  } catch (const CommandError& e) {
    result.json = json{{"ok", false}, {"error", e.text}}.dump();
  } catch (const std::exception& e) {
    // The exception text may itself hold invalid UTF-8, so bad bytes are replaced here instead of
    // causing a second throw from the handler. The -1 keeps the output on one line, as in the
    // other replies.
    result.json = json{{"ok", false}, {"error", std::string("the command failed: ") + e.what()}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  }
  return result;
}

}  // namespace bx::simcard
