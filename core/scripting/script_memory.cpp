#include "scripting/script_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "scripting/script_context.h"
#include "scripting/script_files.h"

namespace {

constexpr size_t kTextSize = 160;
constexpr size_t kWhereSize = 96;

// Lives beside its state and is freed after it: lua_close frees through it.
// Only the thread that runs the state touches it.
struct ScriptMemory {
  lua_State* main = nullptr;
  size_t limit = 0;
  size_t used = 0;
  bool hurried = false;  // past the limit: the count hook looks at every instruction
  bool failed = false;   // the count hook ended a script past the limit
  // Where the main thread stood at the last refused request ("" unknown):
  // Lua raises that one as a bare "not enough memory".
  char where[kWhereSize] = "";
};

size_t ceiling_of(const ScriptMemory& m) { return m.limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * m.limit; }

// The innermost script position of the main thread, read without allocating
// (the allocator may not call back into Lua for memory).
void note_where(ScriptMemory& m) {
  m.where[0] = '\0';
  if (m.main == nullptr) return;
  lua_Debug ar;
  for (int level = 0; lua_getstack(m.main, level, &ar) != 0; ++level) {
    if (lua_getinfo(m.main, "Sl", &ar) != 0 && ar.currentline > 0) {
      std::snprintf(m.where, sizeof m.where, "%s:%d", ar.short_src, ar.currentline);
      return;
    }
  }
}

void* script_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* m = static_cast<ScriptMemory*>(ud);
  // Without a block, osize tells the kind of object, not a size.
  const size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    m->used -= old < m->used ? old : m->used;
    return nullptr;
  }
  if (nsize > old) {
    const size_t ceiling = ceiling_of(*m);
    if (m->used > ceiling || nsize - old > ceiling - m->used) {
      note_where(*m);
      return nullptr;
    }
  }
  void* block = std::realloc(ptr, nsize);
  if (block == nullptr) {
    note_where(*m);
    return nullptr;
  }
  m->used = m->used - (old < m->used ? old : m->used) + nsize;
  if (m->used > m->limit && !m->hurried && m->main != nullptr) {
    // A loop that doubles a text or a table passes the limit within a few
    // instructions: the hook must look at the very next one. Setting a hook
    // is safe at any moment (the interpreter allows it from signals).
    m->hurried = true;
    lua_sethook(m->main, lua_gethook(m->main), lua_gethookmask(m->main) | LUA_MASKCOUNT, 1);
  }
  return block;
}

ScriptMemory* memory_of(lua_State* L) {
  void* ud = nullptr;
  return lua_getallocf(L, &ud) == script_alloc ? static_cast<ScriptMemory*>(ud) : nullptr;
}

// The memory text into a buffer of the caller (no object that a Lua error
// would leave behind).
void format_memory_text(const ScriptMemory& m, char* out, size_t size) {
  const size_t mb = size_t{1} << 20;
  if (m.limit % mb == 0) {
    std::snprintf(out, size,
                  "not enough memory: a script may hold at most %zu MB - look for a table or text that grows "
                  "without end",
                  m.limit / mb);
  } else {
    std::snprintf(out, size,
                  "not enough memory: a script may hold at most %zu KB - look for a table or text that grows "
                  "without end",
                  (m.limit + 1023) / 1024);
  }
}

// Back to the usual count once the state is within its limit again.
void unhurry(ScriptMemory& m) {
  if (!m.hurried) return;
  m.hurried = false;
  if (lua_gethook(m.main) != nullptr) {
    lua_sethook(m.main, lua_gethook(m.main), lua_gethookmask(m.main), kBxHookInstructions);
  }
}

}  // namespace

lua_State* new_script_state(size_t limit_bytes) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return nullptr;
  auto* memory = new (std::nothrow) ScriptMemory;
  if (memory == nullptr) {
    lua_close(L);
    return nullptr;
  }
  memory->main = L;
  memory->limit = limit_bytes;
  // What the new state holds already, as the collector counts it; every block
  // is freed later with the size it was counted with.
  memory->used =
      static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
  lua_setallocf(L, script_alloc, memory);
  return L;
}

void close_script_state(lua_State* L) {
  if (L == nullptr) return;
  ScriptMemory* memory = memory_of(L);
  lua_close(L);
  delete memory;
}

size_t script_memory_used(lua_State* L) {
  const ScriptMemory* m = memory_of(L);
  return m != nullptr ? m->used : 0;
}

size_t script_memory_limit(lua_State* L) {
  const ScriptMemory* m = memory_of(L);
  return m != nullptr ? m->limit : 0;
}

void check_script_memory(lua_State* L, lua_Debug* ar) {
  ScriptMemory* m = memory_of(L);
  if (m == nullptr || (m->used <= m->limit && !m->hurried)) return;
  // Garbage counts until it is collected: only memory still held ends it.
  if (m->used > m->limit) lua_gc(L, LUA_GCCOLLECT, 0);
  unhurry(*m);
  if (m->used <= m->limit) return;
  m->failed = true;
  char text[kTextSize];
  format_memory_text(*m, text, sizeof text);
  raise_in_hook(L, ar, text);
}

bool script_memory_exceeded(lua_State* L) {
  const ScriptMemory* m = memory_of(L);
  return m != nullptr && m->failed;
}

bool take_script_memory_failure(lua_State* L, int status) {
  ScriptMemory* m = memory_of(L);
  if (m == nullptr) return false;
  const bool failed = m->failed || status == LUA_ERRMEM;
  m->failed = false;
  unhurry(*m);
  return failed;
}

std::string script_memory_text(lua_State* L) {
  ScriptMemory fallback;
  fallback.limit = kBxScriptMemoryLimit;
  const ScriptMemory* m = memory_of(L);
  char text[kTextSize];
  format_memory_text(m != nullptr ? *m : fallback, text, sizeof text);
  return text;
}

std::string script_error_text(lua_State* L, int status, const std::string& script, const char* fallback) {
  if (status != LUA_ERRMEM) return lua_error_text(L, fallback);
  const ScriptMemory* m = memory_of(L);
  const std::string where = m != nullptr && m->where[0] != '\0' ? std::string(m->where) : script;
  return where + ": " + script_memory_text(L);
}
