// bridge: the commands the pages call and the bar's buttons. Uses outbox and below.
// The one entry of page calls: finds the command by its exact name and runs it on the calling
// thread or as a task on the runtime, as its entry in the command table says.
#pragma once

#include <span>
#include <string_view>

#include "bridge/commands.h"
#include "shell/app.h"

namespace wendrova::bridge {

// inline and function: to the end on the thread that delivers the call; async: as a task.
enum class Runs { kInline, kFunction, kAsync };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  commands::Command* run;
};

// Every command the pages may call.
std::span<const CommandEntry> command_table();
// The entry of exactly this name (case, spaces and all), or none.
const CommandEntry* find_command(std::string_view name);

// The shell's command handler. False when the name is not in the table (the shell then answers
// "Command {name} not found"); true when the call was taken and will be answered once.
bool invoke_handler(shell::AppHandle& app, shell::Invoke& call);

}  // namespace wendrova::bridge
