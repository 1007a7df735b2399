// The io and os functions a macro state replaces (so that a stop ends what
// they wait on) answer every call as Lua 5.4's own library does. The rows
// run in a macro; each expectation is what Debian's stock lua5.4 gave for
// the same chunk (with standard input on /dev/null, the test's folder as $D),
// written as: pcall's status, then each result as type:value or a quoted
// string.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "script_machine.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace {

// Each row: a name and a function whose results (or error) are compared.
const char* const kAnswerRows = R"(local D = ...
local function popen_r() return io.popen('echo x') end
local function drain(f) f:read('a') f:close() end
local function with(f, use)
  local results = table.pack(pcall(use, f))
  pcall(f.close, f)
  if not results[1] then error(results[2], 0) end
  return table.unpack(results, 2, results.n)
end
local function wrong_at_line(f) local ok, e = pcall(f) return e end
return {
  {'popen r seek', function() return with(popen_r(), function(f) return f:seek() end) end},
  {'popen r seek set', function() return with(popen_r(), function(f) return f:seek('set', 0) end) end},
  {'popen r seek end', function() return with(popen_r(), function(f) return f:seek('end') end) end},
  {'popen r seek cur after a read', function() return with(popen_r(), function(f) f:read(1) return f:seek('cur') end) end},
  {'popen w seek', function() return with(io.popen('cat >/dev/null', 'w'), function(f) return f:seek() end) end},
  {'popen w seek after a write', function() return with(io.popen('cat >/dev/null', 'w'), function(f) f:write('ab') return f:seek('cur', 1) end) end},
  {'popen seek bad option', function() return with(popen_r(), function(f) return f:seek('bogus') end) end},
  {'popen setvbuf', function() return with(popen_r(), function(f) return f:setvbuf('no') end) end},
  {'popen r write', function() return with(popen_r(), function(f) return f:write('x') end) end},
  {'popen w read', function() return with(io.popen('cat >/dev/null', 'w'), function(f) return f:read('l') end) end},
  {'popen read formats', function() return with(io.popen('printf "12 abc\\n"'), function(f) return f:read('n', 1, 'l', 'l') end) end},
  {'popen lines', function() local t = {} for l in io.popen('printf "a\\nb\\n"'):lines() do t[#t + 1] = l end return table.concat(t, ',') end},
  {'popen closed twice', function() local f = popen_r() drain(f) return f:close() end},
  {'popen type after close', function() local f = popen_r() drain(f) return io.type(f) end},
  {'/dev/null seek', function() return with(io.open('/dev/null'), function(f) return f:seek() end) end},
  {'/dev/null seek end', function() return with(io.open('/dev/null'), function(f) return f:seek('end') end) end},
  {'/dev/null seek set 7', function() return with(io.open('/dev/null'), function(f) return f:seek('set', 7) end) end},
  {'/dev/null w seek cur', function() return with(io.open('/dev/null', 'w'), function(f) f:write('abc') return f:seek('cur') end) end},
  {'/dev/zero seek', function() return with(io.open('/dev/zero'), function(f) return f:seek() end) end},
  {'/dev/zero seek after a read', function() return with(io.open('/dev/zero'), function(f) f:read(3) return f:seek('cur') end) end},
  {'/dev/zero read', function() return with(io.open('/dev/zero'), function(f) return f:read(4) end) end},
  {'/dev/null read all', function() return with(io.open('/dev/null'), function(f) return f:read('a') end) end},
  {'/dev/null read line', function() return with(io.open('/dev/null'), function(f) return f:read('l') end) end},
  {'/dev/null r write', function() return with(io.open('/dev/null'), function(f) return f:write('x') end) end},
  {'/dev/null r+ write', function() return with(io.open('/dev/null', 'r+'), function(f) return f:write('x') == f end) end},
  {'/dev/null unbuffered write', function() return with(io.open('/dev/null', 'w'), function(f) f:setvbuf('no') return f:write('x') == f end) end},
  {'/dev/full unbuffered write', function() return with(io.open('/dev/full', 'w'), function(f) f:setvbuf('no') return f:write('x') end) end},
  {'/dev/full line write', function() return with(io.open('/dev/full', 'w'), function(f) f:setvbuf('line') return f:write('x\n') end) end},
  {'/dev/full buffered write', function() return with(io.open('/dev/full', 'w'), function(f) return f:write('x') == f end) end},
  {'/dev/full flush', function() return with(io.open('/dev/full', 'w'), function(f) f:write('x') return f:flush() end) end},
  {'/dev/full close', function() local f = io.open('/dev/full', 'w') f:write('x') return f:close() end},
  {'/dev/full close empty', function() return io.open('/dev/full', 'w'):close() end},
  {'/dev/full read', function() return with(io.open('/dev/full'), function(f) return f:read(2) end) end},
  {'fifo r+ seek', function() return with(io.open(D .. '/fifo', 'r+'), function(f) return f:seek() end) end},
  {'folder read', function() return with(io.open(D), function(f) return f:read('a') end) end},
  {'regular r write', function() return with(io.open(D .. '/text'), function(f) return f:write('x') end) end},
  {'regular seek end', function() return with(io.open(D .. '/text'), function(f) return f:seek('end') end) end},
  {'io.open missing', function() return io.open(D .. '/missing') end},
  {'io.open bad mode', function() return io.open(D .. '/text', 'rw') end},
  {'io.lines missing', function() return io.lines(D .. '/missing') end},
  {'io.lines missing at its line', function() return wrong_at_line(function() io.lines(D .. '/missing') end) end},
  {'io.lines of a folder', function() local it = io.lines(D) return pcall(it) end},
  {'io.lines table', function() return io.lines({}) end},
  {'io.lines table at its line', function() return wrong_at_line(function() io.lines({}) end) end},
  {'io.lines number', function() return io.lines(4711) end},
  {'io.lines results', function() local a, b, c, d = io.lines(D .. '/text') local t = {type(a), b, c, io.type(d)} d:close() return table.unpack(t, 1, 4) end},
  {'io.lines count', function() local n = 0 for _ in io.lines(D .. '/text') do n = n + 1 end return n end},
  {'io.lines formats', function() local t = {} for a, b in io.lines(D .. '/text', 1, 'l') do t[#t + 1] = a .. '|' .. b end return table.concat(t, ',') end},
  {'io.lines closes at its end', function() local it, _, _, f = io.lines(D .. '/text') while it() do end return io.type(f) end},
  {'io.lines after its end', function() local it = io.lines(D .. '/text') while it() do end return wrong_at_line(function() it() end) end},
  {'io.lines bad format', function() return wrong_at_line(function() for l in io.lines(D .. '/text', 'x') do end end) end},
  {'io.lines too many formats', function() return io.lines(D .. '/text', table.unpack((function() local t = {} for i = 1, 251 do t[i] = 'l' end return t end)())) end},
  {'io.lines nil', function() return io.lines(nil, 'x') end},
  {'io.input missing', function() return io.input(D .. '/missing') end},
  {'io.input missing at its line', function() return wrong_at_line(function() io.input(D .. '/missing') end) end},
  {'io.input table', function() return io.input({}) end},
  {'io.input table at its line', function() return wrong_at_line(function() io.input({}) end) end},
  {'io.input closed file', function() local f = io.open(D .. '/text') f:close() return io.input(f) end},
  {'io.input number', function() return io.input(4711) end},
  {'io.input by name', function() local old = io.input() local f = io.input(D .. '/text') local l = io.read('l') local same = io.input() == f f:close() io.input(old) return l, same end},
  {'io.output missing folder', function() return io.output(D .. '/no/out') end},
  {'io.output missing at its line', function() return wrong_at_line(function() io.output(D .. '/no/out') end) end},
  {'io.output table', function() return io.output({}) end},
  {'io.output by name', function() local old = io.output() local f = io.output(D .. '/out') io.write('xy') io.close() io.output(old) local g = io.open(D .. '/out') local s = g:read('a') g:close() return s, io.type(f) end},
  {'stdin seek', function() return io.stdin:seek() end},
  {'stdin seek end', function() return io.stdin:seek('end') end},
  {'stdin read', function() return io.stdin:read('l') end},
  {'stdin read all', function() return io.read('a') end},
  {'stdin close', function() return io.stdin:close() end},
  {'stdin type after close', function() io.stdin:close() return io.type(io.stdin) end},
  {'stdin write', function() return io.stdin:write('x') end},
  {'stdout close', function() return io.stdout:close() end},
  {'stderr close', function() return io.stderr:close() end},
  {'default output close', function() return io.close() end},
  {'stdout type', function() return io.type(io.stdout), io.type(io.stderr), io.output() == io.stdout, io.input() == io.stdin end},
  {'io.write result', function() return io.write('') == io.stdout end},
  {'stdout read', function() return io.stdout:read('l') end},
  {'stderr setvbuf', function() return io.stderr:setvbuf('full') end},
  {'stdout tostring', function() return tostring(io.stdout):match('^file %(0x%x+%)$') ~= nil end},
}
)";

// Runs the rows of the file named by ROWS and writes each one's answer.
const char* const kAnswersMacro = R"(function m147()
  local D = DIR
  local function show1(v)
    local t = math.type(v) or io.type(v) or type(v)
    if t == 'string' then
      local s = string.format('%q', v):gsub('\\\n', '\\n')
      return (s:gsub(D:gsub('%p', '%%%0'), '$D'))
    elseif t == 'integer' or t == 'float' or t == 'boolean' or t == 'nil' then return t .. ':' .. tostring(v)
    else return t end
  end
  local function show(...)
    local t = {}
    for i = 1, select('#', ...) do t[i] = show1((select(i, ...))) end
    return table.concat(t, ' ')
  end
  local f = assert(io.open(D .. '/rows.lua'))
  local rows = assert(load(f:read('a'), '=rows'))(D)
  f:close()
  local out = assert(io.open(D .. '/answers', 'w'))
  for _, row in ipairs(rows) do out:write(row[1], '\t', show(pcall(row[2])), '\n') end
  out:close()
end
)";

const std::vector<std::pair<std::string, std::string>>& stock_answers() {
  // The raw strings use the delimiter ~ because some texts hold a closing bracket followed by a
  // quote, as in (invalid option 'bogus')", which would end a plain raw string early. Quotes tell
  // a string from a value: 'io.lines results' returns type(a) and so expects "function" in quotes,
  // while 'io.lines nil' returns the iterator itself and expects the bare word function. The
  // /dev/full rows pin down when an error shows: unbuffered, the write itself gives 28; buffered,
  // the write succeeds and the 28 comes from the flush or the close.
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"popen r seek", R"~(boolean:true nil:nil "Illegal seek" integer:29)~"},
      {"popen r seek set", R"~(boolean:true nil:nil "Illegal seek" integer:29)~"},
      {"popen r seek end", R"~(boolean:true nil:nil "Illegal seek" integer:29)~"},
      {"popen r seek cur after a read", R"~(boolean:true nil:nil "Illegal seek" integer:29)~"},
      {"popen w seek", R"~(boolean:true nil:nil "Illegal seek" integer:29)~"},
      {"popen w seek after a write", R"~(boolean:true nil:nil "Illegal seek" integer:29)~"},
      {"popen seek bad option",
       R"~(boolean:false "rows:18: bad argument #1 to 'seek' (invalid option 'bogus')")~"},
      {"popen setvbuf", R"~(boolean:true boolean:true)~"},
      {"popen r write", R"~(boolean:true nil:nil "Bad file descriptor" integer:9)~"},
      {"popen w read", R"~(boolean:true nil:nil "Bad file descriptor" integer:9)~"},
      {"popen read formats", R"~(boolean:true integer:12 " " "abc" nil:nil)~"},
      {"popen lines", R"~(boolean:true "a,b")~"},
      {"popen closed twice", R"~(boolean:false "rows:24: attempt to use a closed file")~"},
      {"popen type after close", R"~(boolean:true "closed file")~"},
      {"/dev/null seek", R"~(boolean:true integer:0)~"},
      {"/dev/null seek end", R"~(boolean:true integer:0)~"},
      {"/dev/null seek set 7", R"~(boolean:true integer:0)~"},
      {"/dev/null w seek cur", R"~(boolean:true integer:0)~"},
      {"/dev/zero seek", R"~(boolean:true integer:0)~"},
      {"/dev/zero seek after a read", R"~(boolean:true integer:0)~"},
      {"/dev/zero read", R"~(boolean:true "\0\0\0\0")~"},
      {"/dev/null read all", R"~(boolean:true "")~"},
      {"/dev/null read line", R"~(boolean:true nil:nil)~"},
      {"/dev/null r write", R"~(boolean:true nil:nil "Bad file descriptor" integer:9)~"},
      {"/dev/null r+ write", R"~(boolean:true boolean:true)~"},
      {"/dev/null unbuffered write", R"~(boolean:true boolean:true)~"},
      {"/dev/full unbuffered write", R"~(boolean:true nil:nil "No space left on device" integer:28)~"},
      {"/dev/full line write", R"~(boolean:true nil:nil "No space left on device" integer:28)~"},
      {"/dev/full buffered write", R"~(boolean:true boolean:true)~"},
      {"/dev/full flush", R"~(boolean:true nil:nil "No space left on device" integer:28)~"},
      {"/dev/full close", R"~(boolean:true nil:nil "No space left on device" integer:28)~"},
      {"/dev/full close empty", R"~(boolean:true boolean:true)~"},
      {"/dev/full read", R"~(boolean:true "\0\0")~"},
      {"fifo r+ seek", R"~(boolean:true nil:nil "Illegal seek" integer:29)~"},
      {"folder read", R"~(boolean:true nil:nil "Is a directory" integer:21)~"},
      {"regular r write", R"~(boolean:true nil:nil "Bad file descriptor" integer:9)~"},
      {"regular seek end", R"~(boolean:true integer:14)~"},
      {"io.open missing", R"~(boolean:true nil:nil "$D/missing: No such file or directory" integer:2)~"},
      {"io.open bad mode", R"~(boolean:false "rows:50: bad argument #2 to 'open' (invalid mode)")~"},
      {"io.lines missing",
       R"~(boolean:false "rows:51: cannot open file '$D/missing' (No such file or directory)")~"},
      {"io.lines missing at its line",
       R"~(boolean:true "rows:52: cannot open file '$D/missing' (No such file or directory)")~"},
      {"io.lines of a folder", R"~(boolean:true boolean:false "Is a directory")~"},
      {"io.lines table",
       R"~(boolean:false "rows:54: bad argument #1 to 'lines' (string expected, got table)")~"},
      {"io.lines table at its line",
       R"~(boolean:true "rows:55: bad argument #1 to 'lines' (string expected, got table)")~"},
      {"io.lines number",
       R"~(boolean:false "rows:56: cannot open file '4711' (No such file or directory)")~"},
      {"io.lines results", R"~(boolean:true "function" nil:nil nil:nil "file")~"},
      {"io.lines count", R"~(boolean:true integer:3)~"},
      {"io.lines formats", R"~(boolean:true "o|ne,t|wo,t|hree")~"},
      {"io.lines closes at its end", R"~(boolean:true "closed file")~"},
      {"io.lines after its end", R"~(boolean:true "rows:61: file is already closed")~"},
      {"io.lines bad format",
       R"~(boolean:true "rows:62: bad argument #2 to 'for iterator' (invalid format)")~"},
      {"io.lines too many formats",
       R"~(boolean:false "rows:63: bad argument #252 to 'lines' (too many arguments)")~"},
      {"io.lines nil", R"~(boolean:true function)~"},
      {"io.input missing",
       R"~(boolean:false "rows:65: cannot open file '$D/missing' (No such file or directory)")~"},
      {"io.input missing at its line",
       R"~(boolean:true "rows:66: cannot open file '$D/missing' (No such file or directory)")~"},
      {"io.input table",
       R"~(boolean:false "rows:67: bad argument #1 to 'input' (FILE* expected, got table)")~"},
      {"io.input table at its line",
       R"~(boolean:true "rows:68: bad argument #1 to 'input' (FILE* expected, got table)")~"},
      {"io.input closed file", R"~(boolean:false "rows:69: attempt to use a closed file")~"},
      {"io.input number",
       R"~(boolean:false "rows:70: cannot open file '4711' (No such file or directory)")~"},
      {"io.input by name", R"~(boolean:true "one" boolean:true)~"},
      {"io.output missing folder",
       R"~(boolean:false "rows:72: cannot open file '$D/no/out' (No such file or directory)")~"},
      {"io.output missing at its line",
       R"~(boolean:true "rows:73: cannot open file '$D/no/out' (No such file or directory)")~"},
      {"io.output table",
       R"~(boolean:false "rows:74: bad argument #1 to 'output' (FILE* expected, got table)")~"},
      {"io.output by name", R"~(boolean:true "xy" "closed file")~"},
      {"stdin seek", R"~(boolean:true integer:0)~"},
      {"stdin seek end", R"~(boolean:true integer:0)~"},
      {"stdin read", R"~(boolean:true nil:nil)~"},
      {"stdin read all", R"~(boolean:true "")~"},
      {"stdin close", R"~(boolean:true nil:nil "cannot close standard file")~"},
      {"stdin type after close", R"~(boolean:true "file")~"},
      {"stdin write", R"~(boolean:true nil:nil "Bad file descriptor" integer:9)~"},
      {"stdout close", R"~(boolean:true nil:nil "cannot close standard file")~"},
      {"stderr close", R"~(boolean:true nil:nil "cannot close standard file")~"},
      {"default output close", R"~(boolean:true nil:nil "cannot close standard file")~"},
      {"stdout type", R"~(boolean:true "file" "file" boolean:true boolean:true)~"},
      {"io.write result", R"~(boolean:true boolean:true)~"},
      {"stdout read", R"~(boolean:true nil:nil "Bad file descriptor" integer:9)~"},
      {"stderr setvbuf", R"~(boolean:true boolean:true)~"},
      {"stdout tostring", R"~(boolean:true boolean:true)~"},
  };
  // The table is a static local, built at the first call and kept until the program ends, so the
  // reference stays valid and the test can call this once for the size and again for the loop.
  return rows;
}

// The process's standard input on /dev/null while the machine is made (the
// macro state takes its own copy then), as it was for the stock runs.
class InputOnDevNull {
 public:
  // The third argument asks for a copy numbered 3 or higher, so the saved input cannot land on one
  // of the standard descriptors. Close-on-exec keeps the copy out of any command started
  // meanwhile. When 0 cannot be copied, fcntl returns -1, and the destructor reads that as "there
  // was nothing to put back".
  InputOnDevNull() : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) {
    // /dev/null gives end of file at once and reports position 0 for a seek, which is what the
    // stdin rows expect: nil for a line, an empty string for 'a', and integer 0 for both seeks. A
    // terminal or a pipe inherited from whoever started the tests would answer differently, or
    // make the read rows wait for input.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, 0);
    ::close(null);
  }
  // Puts the test program's own input back for whatever runs after this scope. dup2 closes the
  // /dev/null on 0 and installs the saved descriptor in one step, so 0 is not free in between for
  // another thread's open to take; the saved copy is then no longer needed and is closed.
  ~InputOnDevNull() {
    // A successful copy is at least 3, so the sign is enough to tell it from the -1 of a failed
    // one.
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    } else {
      ::close(0);
    }
  }
  // The object owns saved_. A copy would restore and close the same number a second time, by when
  // it might belong to a file opened elsewhere in the process.
  InputOnDevNull(const InputOnDevNull&) = delete;
  InputOnDevNull& operator=(const InputOnDevNull&) = delete;

 private:
  // The copy of the former standard input, 3 or higher, or -1 when none could be made. Set once in
  // the constructor and closed by the destructor.
  int saved_;
};

// Sends the rows through a real macro and compares text. The test writes rows.lua and the macro
// m147; M147 loads the rows, calls them one after the other under pcall, and writes a line of
// name, tab and shown results to the file answers, which is read back here. The rows share one Lua
// state, so a row that redirects io.input or io.output must put the old file back, as the 'by
// name' rows do; otherwise the stdin and stdout rows further down would look at the wrong file.
TEST(ScriptLibraryAnswers, EveryReplacedFunctionAnswersAsLuasOwn) {
  // Declared before the machine, so it is destroyed after it: the machine's macros folder and the
  // files the rows open lie inside. Its path differs between runs, which is why the macro replaces
  // it by $D in string results before they are compared.
  bxtest::TempDir dir;
  // The content is part of the expectations: 4 + 4 + 6 = 14 bytes for 'regular seek end', three
  // lines for 'io.lines count', and a first line "one" that 'io.lines formats' splits into o|ne.
  // The missing and no/out paths must stay absent from this folder, since other rows expect error
  // 2 for them.
  dir.write("text", "one\ntwo\nthree\n");
  // The row opens it with 'r+', for reading and writing at once, so on Linux the open does not
  // wait for a process at the other end. Without the FIFO that io.open would return nil, and the
  // row would report an error about a nil value instead of "Illegal seek".
  ASSERT_TRUE(bxtest::make_fifo(dir.path() / "fifo"));
  // Kept in a file apart from the macro, so that the macro can load it under the chunk name =rows.
  // The messages then begin with "rows:" and count lines from the start of this text, whatever the
  // macro's own length or path is.
  dir.write("rows.lua", kAnswerRows);
  // The assignment in front makes the folder's path a global that m147 reads as DIR. The long
  // brackets take the path as it is, with no escapes to add, provided it holds no "]]". The macro
  // puts a % before the punctuation in the path before using it as a pattern; without that, a - or
  // a . in the folder's name would act as pattern syntax and the $D replacement could miss.
  dir.write("macros/m147.lua", "DIR = [[" + dir.path().string() + "]]\n" + kAnswersMacro);
  // Keyed by row name, so a second row of the same name would overwrite the first one's answer and
  // show up as a wrong count below.
  std::map<std::string, std::string> answers;
  {
    // Declared outside the inner block so that the machine outlives the redirected input, and
    // inside this one so that it is destroyed, with its interpreter and driver thread, before the
    // answers are compared.
    std::unique_ptr<bxtest::Machine> machine;
    {
      // Must come before the machine in this block: the machine's constructor opens the
      // interpreter, and standard input has to be /dev/null at that moment. The block's end
      // restores the real input before any row runs.
      InputOnDevNull input;
      machine = std::make_unique<bxtest::Machine>(dir.path() / "macros");
    }
    // Returns once the interpreter is idle, and the macro closes the answers file before it ends,
    // so the file is complete when it is opened below. A failed assertion inside runs() leaves
    // only that helper, not this test; if the macro broke off, the test goes on with few answers
    // or none and stops at the count check.
    machine->runs("M147");
    std::ifstream in(dir.path() / "answers");
    // One line per row holds because the macro rewrites a line break inside a quoted string as the
    // two characters \n; a raw one would split the answer over two lines and add a false entry to
    // the map.
    for (std::string line; std::getline(in, line);) {
      // The first tab is the separator: the row names contain none, and %q writes a tab inside a
      // string as an escape. For 'popen setvbuf' the tab is at 13, so the name is characters 0 to
      // 12 and the answer starts at 14.
      const size_t tab = line.find('\t');
      // Without a tab, substr(0, npos) takes the whole line as the name and the answer stays
      // empty, which matches no expected row since those begin with pcall's status.
      answers[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
  }
  // Checked before the loop because answers[name] below inserts an empty entry for an unknown
  // name, which would change the size. It also catches a row added to the Lua list without an
  // expectation, which the loop, going through the expected names, would not notice.
  ASSERT_EQ(answers.size(), stock_answers().size()) << "every row answered";
  for (const auto& [name, stock] : stock_answers()) {
    // An expectation rather than an assertion, so that one run lists all the rows that differ. A
    // misspelt name gives an empty answer and fails here under the expected name.
    EXPECT_EQ(answers[name], stock) << name;
  }
}

}  // namespace
