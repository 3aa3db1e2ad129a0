// The first `vorna run` of a user without settings: ~/.vorna/conf is written with OUTPUT in the
// user's videos folder, so recordings outlive the next reboot, unlike the core's default in /tmp.
#ifndef VORNA_LAUNCHER_FIRST_RUN_H
#define VORNA_LAUNCHER_FIRST_RUN_H

#include <string>

namespace vorna {

// The folder XDG_VIDEOS_DIR names in `userDirs`, the text of a user-dirs.dirs file, as
// xdg-user-dirs writes it: XDG_VIDEOS_DIR="$HOME/PATH" or XDG_VIDEOS_DIR="/PATH", the last such
// line winning, a backslash taking the next character as it is. Empty when no line names one, or
// when the one named is HOME itself (how xdg-user-dirs turns a folder off).
std::string videosFolderIn(const std::string &userDirs, const std::string &home);

// The user's videos folder: from $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/ without an absolute
// XDG_CONFIG_HOME), else ~/Videos.
std::string videosFolder(const std::string &home);

// Writes ~/.vorna/conf unless it exists or the system's file sets OUTPUT: a short commented
// header and OUTPUT = file://VIDEOS/Vorna/, after making that folder. Says what it did in one INFO
// line, or why it did nothing in one WARN line; never stops the run.
void writeFirstSettings();

}  // namespace vorna

#endif
