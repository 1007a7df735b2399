#include "config/config_edits.h"

#include <algorithm>
#include <map>
#include <utility>

#include "config/array_match.h"

bool apply_edit(JsonValue& document, const ConfigEdit& edit, const std::vector<JsonPathSegment>& path,
                std::string& why) {
  switch (edit.kind) {
    case ConfigEdit::Kind::kSet: {
      JsonValue* target = json_set_path(document, path, &why);
      if (target == nullptr) return false;
      *target = edit.value;
      return true;
    }
    case ConfigEdit::Kind::kArrayLength: {
      // An array of objects: two levels below the key when it has elements.
      const auto count = static_cast<size_t>(std::max(edit.count, 0));
      const JsonSetShape shape{count > 0 ? 2 : 1, count};
      JsonValue* target = json_set_path(document, path, &why, shape);
      if (target == nullptr) return false;
      if (!target->is_array()) *target = JsonValue::array();
      target->elements.resize(count);
      for (JsonValue& element : target->elements) {
        if (element.is_null()) element = JsonValue::object();
      }
      return true;
    }
    case ConfigEdit::Kind::kRemove:
      break;
    case ConfigEdit::Kind::kRefused:
      return false;
  }
  if (path.empty()) return false;
  const JsonPathSegment& last = path.back();
  JsonValue* parent = json_find_path(document, std::vector<JsonPathSegment>(path.begin(), path.end() - 1));
  if (parent == nullptr) return false;
  if (last.is_index) {
    if (!parent->is_array() || last.index < 0 || static_cast<size_t>(last.index) >= parent->elements.size()) {
      return false;
    }
    parent->elements.erase(parent->elements.begin() + last.index);
    return true;
  }
  if (!parent->is_object()) return false;
  const auto it = parent->members.find(last.key);
  if (it == parent->members.end()) return false;
  parent->members.erase(it);
  return true;
}

bool apply_edit(JsonValue& document, const ConfigEdit& edit, std::string& why) {
  return apply_edit(document, edit, json_parse_path(edit.key), why);
}

namespace {

struct Slot;
// The arrays within one level (the document, or one array element), by the
// member path that leads to each from there ("" for the element itself).
using Arrays = std::map<std::string, std::vector<Slot>>;

// An element of an array as this process saw it, and where the file's
// array has it.
struct Slot {
  enum class Kind {
    kAt,       // at `at`
    kGone,     // removed by another process; `at` is the place just before it
    kUnknown,  // cannot be told; `at` is the last place it may be at
    kTaken,    // added by this process where another added one of its own (at `at`)
  };
  Kind kind = Kind::kAt;
  long at = 0;
  Arrays inner;
};

Slot::Kind slot_kind(ElementFate::Kind kind) {
  switch (kind) {
    case ElementFate::Kind::kAt:
      return Slot::Kind::kAt;
    case ElementFate::Kind::kGone:
      return Slot::Kind::kGone;
    case ElementFate::Kind::kUnknown:
      break;
  }
  return Slot::Kind::kUnknown;
}

// Whether the member path a leads to b, which lies below it.
bool leads_to(const std::string& a, const std::string& b) {
  if (a.empty()) return !b.empty();
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '.';
}

// The value at member was replaced (an element: member ""): the arrays it
// held are no longer the ones seen.
void forget_within(Arrays& level, const std::string& member) {
  std::erase_if(level, [&](const auto& entry) {
    return member.empty() || entry.first == member || leads_to(member, entry.first);
  });
}

// A path to member goes through objects only: an array on the way (an empty
// one, replaced) is no longer there.
void forget_on_the_way(Arrays& level, const std::string& member) {
  std::erase_if(level, [&](const auto& entry) { return leads_to(entry.first, member); });
}

// The file's element at place was removed: the places after it move down.
void erased(std::vector<Slot>& slots, long place) {
  for (Slot& s : slots) {
    if (s.at > place || (s.at == place && s.kind != Slot::Kind::kAt)) --s.at;
  }
}

const std::vector<JsonValue>& elements_of(const JsonValue* v) {
  static const std::vector<JsonValue> none;
  return v != nullptr && v->is_array() ? v->elements : none;
}

JsonPathSegment index_step(long place) {
  JsonPathSegment step;
  step.is_index = true;
  step.index = static_cast<int32_t>(place);
  return step;
}

// Where a walk along a key path has come, in the view and in the file.
struct Place {
  Arrays* level = nullptr;
  std::string member;                    // the member path from level
  const JsonValue* seen = nullptr;       // the value there as this process saw it
  const JsonValue* now = nullptr;        // the value there in the file
  std::vector<JsonPathSegment> in_file;  // the steps so far, indexes as the file has them
};

enum class Walk {
  kDone,
  kNotThere,  // an element on the way is not in the file: removed, or another's in its place
  kRefused,   // an element on the way cannot be told
};

// The edits made again over the file, next to the document as this process
// saw it when it made each, so that each lands on the element it was made on.
class Overlay {
 public:
  Overlay(const JsonValue& read, JsonValue& file) : view_(read), file_(file) {}

  void lay(const ConfigEdit& edit, LaidEdits& out) {
    const std::vector<JsonPathSegment> path = json_parse_path(edit.key);
    std::string why;
    bool laid = false;
    switch (edit.kind) {
      case ConfigEdit::Kind::kSet:
        laid = lay_set(edit, path, out, why);
        break;
      case ConfigEdit::Kind::kArrayLength:
        laid = lay_resize(edit, path, out, why);
        break;
      case ConfigEdit::Kind::kRemove:
        laid = lay_remove(edit, path, out, why);
        break;
      case ConfigEdit::Kind::kRefused:
        why = edit.why;
        break;
    }
    std::string ignored;
    (void)apply_edit(view_, edit, path, ignored);
    if (laid) return;
    if (why.empty()) why = "it cannot be made on the file as it reads now";
    out.refused += " '" + edit.key + "' (" + why + ")";
    ConfigEdit kept = edit;
    kept.kind = ConfigEdit::Kind::kRefused;
    kept.why = why;
    out.laid.push_back(std::move(kept));
  }

 private:
  // The slots of the array at place, lined up with the file's when it is
  // first reached.
  std::vector<Slot>& slots_of(const Place& at) {
    const auto it = at.level->find(at.member);
    if (it != at.level->end()) return it->second;
    std::vector<Slot> slots;
    for (const ElementFate& fate : match_elements(elements_of(at.seen), elements_of(at.now)))
      slots.push_back({slot_kind(fate.kind), fate.at, {}});
    return (*at.level)[at.member] = std::move(slots);
  }

  // Elements this process adds at the end of an array, up to count: where
  // the file has elements another process added there, they are taken.
  static void add_slots(std::vector<Slot>& slots, size_t count, const Place& at) {
    const auto length = static_cast<long>(elements_of(at.now).size());
    long place = slots.empty() ? 0 : slots.back().at + 1;
    while (slots.size() < count) {
      slots.push_back({place < length ? Slot::Kind::kTaken : Slot::Kind::kAt, place, {}});
      ++place;
    }
  }

  // Follows the first `end` steps of path in the view and in the file.
  Walk walk(const std::vector<JsonPathSegment>& path, size_t end, Place& at, std::string& why) {
    at = Place{&root_, "", &view_, &file_, {}};
    for (size_t k = 0; k < end; ++k) {
      const JsonPathSegment& step = path[k];
      if (!step.is_index) {
        at.member += (at.member.empty() ? "" : ".") + step.key;
        at.seen = at.seen != nullptr ? at.seen->find(step.key) : nullptr;
        at.now = at.now != nullptr ? at.now->find(step.key) : nullptr;
        at.in_file.push_back(step);
        continue;
      }
      if (step.index < 0) {
        why = "an index above " + std::to_string(kJsonMaxIndex) + " addresses nothing";
        return Walk::kRefused;
      }
      forget_on_the_way(*at.level, at.member);
      std::vector<Slot>& slots = slots_of(at);
      const auto i = static_cast<size_t>(step.index);
      if (i >= slots.size()) add_slots(slots, i + 1, at);
      Slot& slot = slots[i];
      const std::string array = "'" + json_path_text(path, k) + "'";
      const std::string element = "[" + std::to_string(i) + "]";
      switch (slot.kind) {
        case Slot::Kind::kAt:
          break;
        case Slot::Kind::kGone:
          why = "the element " + element + " of " + array + " it was made on was removed by another process";
          return Walk::kNotThere;
        case Slot::Kind::kTaken:
          why = "another process added an element to " + array + " where this process's own " + element +
                " would go";
          return Walk::kNotThere;
        case Slot::Kind::kUnknown:
          why = array + " was changed by another process so that which of its elements is the " + element +
                " it was made on cannot be told";
          return Walk::kRefused;
      }
      const std::vector<JsonValue>& now = elements_of(at.now);
      at.seen = i < elements_of(at.seen).size() ? &elements_of(at.seen)[i] : nullptr;
      at.now = static_cast<size_t>(slot.at) < now.size() ? &now[static_cast<size_t>(slot.at)] : nullptr;
      at.in_file.push_back(index_step(slot.at));
      at.level = &slot.inner;
      at.member.clear();
    }
    forget_on_the_way(*at.level, at.member);
    return Walk::kDone;
  }

  // Makes op on the file at path and keeps it as laid.
  bool made(ConfigEdit op, const std::vector<JsonPathSegment>& path, LaidEdits& out, std::string& why) {
    op.key = json_path_text(path);
    if (!apply_edit(file_, op, path, why)) return false;
    out.laid.push_back(std::move(op));
    return true;
  }

  bool lay_set(const ConfigEdit& edit, const std::vector<JsonPathSegment>& path, LaidEdits& out,
               std::string& why) {
    Place at;
    if (walk(path, path.size(), at, why) != Walk::kDone) return false;
    if (!made(edit, at.in_file, out, why)) return false;
    forget_within(*at.level, at.member);
    return true;
  }

  // Drops the elements this process saw past the count (another's added
  // after them stay), or adds its own up to it (another's added there
  // count as added).
  bool lay_resize(const ConfigEdit& edit, const std::vector<JsonPathSegment>& path, LaidEdits& out,
                  std::string& why) {
    Place at;
    if (walk(path, path.size(), at, why) != Walk::kDone) return false;
    std::vector<Slot>& slots = slots_of(at);
    const auto count = static_cast<size_t>(std::max(edit.count, 0));
    if (count < slots.size()) {
      const bool told = std::none_of(slots.begin() + static_cast<std::ptrdiff_t>(count), slots.end(),
                                     [](const Slot& s) { return s.kind == Slot::Kind::kUnknown; });
      if (!told) {
        slots.resize(count);
        why = "'" + json_path_text(path) +
              "' was changed by another process so that which of its elements this resize drops cannot be "
              "told";
        return false;
      }
      for (size_t k = slots.size(); k-- > count;) {
        if (slots[k].kind != Slot::Kind::kAt) continue;
        std::vector<JsonPathSegment> element = at.in_file;
        element.push_back(index_step(slots[k].at));
        std::string ignored;
        if (made({ConfigEdit::Kind::kRemove, {}, {}, 0, edit.number, {}}, element, out, ignored))
          erased(slots, slots[k].at);
      }
      slots.resize(count);
    } else {
      add_slots(slots, count, at);
    }
    size_t length = elements_of(at.now).size();
    if (!slots.empty() && slots.back().kind == Slot::Kind::kAt)
      length = std::max(length, static_cast<size_t>(slots.back().at + 1));
    ConfigEdit op = edit;
    op.count = static_cast<int>(length);
    return made(op, at.in_file, out, why);
  }

  bool lay_remove(const ConfigEdit& edit, const std::vector<JsonPathSegment>& path, LaidEdits& out,
                  std::string& why) {
    if (path.empty()) return false;
    const JsonPathSegment& last = path.back();
    Place at;
    switch (walk(path, path.size() - 1, at, why)) {
      case Walk::kDone:
        break;
      case Walk::kNotThere:
        // Within an element the file does not have: nothing left to remove.
        why.clear();
        return true;
      case Walk::kRefused:
        return false;
    }
    std::vector<JsonPathSegment> target = at.in_file;
    std::string ignored;
    if (!last.is_index) {
      target.push_back(last);
      (void)made(edit, target, out, ignored);
      forget_within(*at.level, at.member.empty() ? last.key : at.member + "." + last.key);
      return true;
    }
    std::vector<Slot>& slots = slots_of(at);
    const auto i = static_cast<size_t>(last.index);
    if (last.index < 0 || i >= slots.size()) return true;
    const Slot slot = std::move(slots[i]);
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
    switch (slot.kind) {
      case Slot::Kind::kAt:
        target.push_back(index_step(slot.at));
        if (made(edit, target, out, ignored)) erased(slots, slot.at);
        return true;
      case Slot::Kind::kGone:   // removed by both: removed once
      case Slot::Kind::kTaken:  // this process's own, never in the file
        return true;
      case Slot::Kind::kUnknown:
        break;
    }
    why = "'" + json_path_text(path, path.size() - 1) +
          "' was changed by another process so that which of its elements is the [" + std::to_string(i) +
          "] it removes cannot be told";
    return false;
  }

  JsonValue view_;
  JsonValue& file_;
  Arrays root_;
};

}  // namespace

LaidEdits lay_edits_over(const JsonValue& read, JsonValue& file, const std::vector<ConfigEdit>& edits) {
  LaidEdits out;
  Overlay overlay(read, file);
  for (const ConfigEdit& edit : edits) overlay.lay(edit, out);
  return out;
}
