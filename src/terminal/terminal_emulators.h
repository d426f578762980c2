#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes/process_table.h"

namespace deskwave {

// How a terminal emulator is told to paste the clipboard from the keyboard.
enum class PasteShortcut {
  ControlShiftV,  // VTE terminals (GNOME Terminal, xfce4-terminal, Tilix, …), Konsole, kitty, Alacritty, WezTerm
  None,           // no shortcut pastes the clipboard (xterm, rxvt), or the terminal is not known
};

struct TerminalEmulator {
  std::string name;  // for messages: "GNOME Terminal", "a VTE terminal", else the program's name
  PasteShortcut paste = PasteShortcut::None;
};

// Recognises the terminal emulator that owns a window from its process: by the
// program's name, else by the VTE library among the files it has mapped (any
// terminal built on VTE pastes with Control+Shift+V). A terminal that is not
// recognised gets no shortcut: guessing one could type a stray character or
// trigger something else.
TerminalEmulator identifyTerminal(const ProcessInfo& process, const std::vector<std::filesystem::path>& mappedFiles);

}  // namespace deskwave
