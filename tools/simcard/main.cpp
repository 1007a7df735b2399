// bxsimcard: a simulated motion card in its own process. It prints
// "port <n>" once it listens, then answers each command line on standard
// input with one JSON line (see --help). It runs until "quit", SIGINT or
// SIGTERM; the end of its input leaves it running, so a script can start it
// in the background.

#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "platform/command_input.h"
#include "platform/regular_file.h"
#include "sim_card.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: bxsimcard [--config sim.json] [--bind ADDRESS] [--port N]\n"
               "  --config  the card's settings (JSON); without it a 6-motor card with defaults\n"
               "  --bind    the address to listen on (default 127.0.0.1)\n"
               "  --port    the port (default 0: one the system picks; 62095 is the card's own)\n"
               "Prints \"port <n>\", then answers each command line on standard input with one JSON line.\n"
               "Runs until \"quit\", Ctrl-C or SIGTERM, also when nothing is on its input.\n"
               "Commands: %s\n",
               bx::simcard::command_help());
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, bind = "127.0.0.1";
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--config" && has_value) {
      config_path = argv[++i];
    } else if (a == "--bind" && has_value) {
      bind = argv[++i];
    } else if (a == "--port" && has_value) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "bxsimcard: --port %s is not a port number 0-65535\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "bxsimcard: unknown or incomplete option \"%s\"\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }

  bx::simcard::SimCardConfig config;
  if (!config_path.empty()) {
    std::string text;
    const auto read = bx::platform::read_regular_file(config_path, text, size_t{16} << 20);
    if (!read.ok()) {
      const std::string why = read.why().empty() ? std::strerror(read.error) : read.why();
      std::fprintf(stderr, "bxsimcard: cannot read the card configuration %s: %s\n", config_path.c_str(),
                   why.c_str());
      return 2;
    }
    std::string error;
    if (!bx::simcard::parse_sim_config(text, &config, &error)) {
      std::fprintf(stderr, "bxsimcard: %s: %s\n", config_path.c_str(), error.c_str());
      return 2;
    }
  }

  // Before the card starts its threads: they inherit the blocked stop
  // signals, which then wait for this loop.
  bx::platform::CommandInput input;
  bx::simcard::SimCard card(config);
  if (!card.start(bind, static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "bxsimcard: %s\n", card.error().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(card.port()));
  std::fflush(stdout);
  for (std::string line; input.next(line) == bx::platform::CommandInput::Next::kLine;) {
    const bx::simcard::CommandResult r = bx::simcard::run_command(card, line);
    std::printf("%s\n", r.json.c_str());
    std::fflush(stdout);
    if (r.quit) break;
  }
  card.stop();
  return 0;
}
