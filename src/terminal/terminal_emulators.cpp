#include "terminal/terminal_emulators.h"

#include <algorithm>
#include <array>

#include "terminal/process_tree.h"

namespace deskwave {
namespace {

struct KnownTerminal {
  const char* program;  // the binary's name, or the script's for terminals written in Python
  const char* name;
  PasteShortcut paste;
};

// Every one of these pastes the CLIPBOARD selection with Control+Shift+V by
// default, except xterm and rxvt: their Shift+Insert pastes the PRIMARY
// selection (the last text selected with the mouse), not what was copied, and
// Control+Shift+V reaches the program as a plain ^V.
constexpr std::array kKnownTerminals = {
    KnownTerminal{"gnome-terminal-server", "GNOME Terminal", PasteShortcut::ControlShiftV},
    KnownTerminal{"gnome-terminal", "GNOME Terminal", PasteShortcut::ControlShiftV},
    KnownTerminal{"kgx", "GNOME Console", PasteShortcut::ControlShiftV},
    KnownTerminal{"xfce4-terminal", "Xfce Terminal", PasteShortcut::ControlShiftV},
    KnownTerminal{"tilix", "Tilix", PasteShortcut::ControlShiftV},
    KnownTerminal{"lxterminal", "LXTerminal", PasteShortcut::ControlShiftV},
    KnownTerminal{"qterminal", "QTerminal", PasteShortcut::ControlShiftV},
    KnownTerminal{"mate-terminal", "MATE Terminal", PasteShortcut::ControlShiftV},
    KnownTerminal{"terminator", "Terminator", PasteShortcut::ControlShiftV},
    KnownTerminal{"guake", "Guake", PasteShortcut::ControlShiftV},
    KnownTerminal{"sakura", "Sakura", PasteShortcut::ControlShiftV},
    KnownTerminal{"konsole", "Konsole", PasteShortcut::ControlShiftV},
    KnownTerminal{"kitty", "kitty", PasteShortcut::ControlShiftV},
    KnownTerminal{"alacritty", "Alacritty", PasteShortcut::ControlShiftV},
    KnownTerminal{"wezterm-gui", "WezTerm", PasteShortcut::ControlShiftV},
    KnownTerminal{"wezterm", "WezTerm", PasteShortcut::ControlShiftV},
    KnownTerminal{"xterm", "xterm", PasteShortcut::None},
    KnownTerminal{"uxterm", "xterm", PasteShortcut::None},
    KnownTerminal{"urxvt", "rxvt-unicode", PasteShortcut::None},
    KnownTerminal{"urxvtd", "rxvt-unicode", PasteShortcut::None},
    KnownTerminal{"rxvt", "rxvt", PasteShortcut::None},
};

}  // namespace

TerminalEmulator identifyTerminal(const ProcessInfo& process, const std::vector<std::filesystem::path>& mappedFiles) {
  // The binary, the command's first word, and the script of a Python terminal
  // (python3 /usr/bin/terminator).
  std::vector<std::string> names = {baseName(process.exe.string())};
  for (std::size_t i = 0; i < std::min<std::size_t>(process.argv.size(), 2); ++i)
    names.push_back(baseName(process.argv[i]));
  for (const auto& known : kKnownTerminals)
    if (std::find(names.begin(), names.end(), known.program) != names.end()) return {known.name, known.paste};

  const bool vte = std::any_of(mappedFiles.begin(), mappedFiles.end(), [](const std::filesystem::path& file) {
    return file.filename().string().starts_with("libvte");
  });
  if (vte) return {"a VTE terminal", PasteShortcut::ControlShiftV};
  const auto& name = names.front().empty() && process.argv.size() > 0 ? names[1] : names.front();
  return {name.empty() ? std::string("this terminal") : name, PasteShortcut::None};
}

}  // namespace deskwave
