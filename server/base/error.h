// What went wrong inside the server, as a value: its kind and a message a user can read, with no
// speaker. Whoever prints it says who speaks: a line in the program's log names the client call
// it answers (line("mivoClientCreate")), a save words its own sentence around the message.
#pragma once

#include <string>

namespace server {

enum class ErrorKind {
    NoError,
    Setting,  // a setting cannot be used as it is: the user changes it
    System,   // the system refused (a folder, a file, a disk): the message names what and why
};

struct Error {
    ErrorKind kind = ErrorKind::NoError;
    std::string message;

    explicit operator bool() const { return kind != ErrorKind::NoError; }
    // One log line spoken by `who`, a client call's name.
    std::string line(const char *who) const { return std::string(who) + "(): " + message + "\n"; }
};

}  // namespace server
