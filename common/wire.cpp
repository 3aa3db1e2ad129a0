/*
 * Checks and copies the data of wire messages. classify accepts a buffer only when its header
 * carries the expected magic and version, its size equals the bytes received, and its type is
 * known with exactly that struct's size; otherwise it returns Type{0}. copyText and programName
 * fill fixed-size fields, cutting the text and always terminating it. terminated tells whether a
 * received fixed-size field holds a NUL.
 */
#include "wire.h"

#include "config_files.h"

#include <string.h>

namespace wire {

Type classify(const void *data, size_t bytes) {
    Header header;
    // A null buffer, or one too short to hold a header, is rejected before anything is read from
    // it.
    if (!data || bytes < sizeof header) return Type{0};
    // The header is copied out because the received bytes need not be aligned for Header.
    memcpy(&header, data, sizeof header);
    if (header.magic != kMagic || header.version != kVersion || header.size != bytes) return Type{0};
    size_t expected = 0;
    switch (static_cast<Type>(header.type)) {
        case Type::Hello:
            expected = sizeof(Hello);
            break;
        case Type::Welcome:
            expected = sizeof(Welcome);
            break;
        case Type::Start:
            expected = sizeof(Start);
            break;
        case Type::Started:
            expected = sizeof(Started);
            break;
        case Type::Frame:
            expected = sizeof(Frame);
            break;
        case Type::SlotFree:
            expected = sizeof(SlotFree);
            break;
        case Type::Stop:
            expected = sizeof(Stop);
            break;
        case Type::Ended:
            expected = sizeof(Ended);
            break;
        case Type::Register:
            expected = sizeof(Register);
            break;
        case Type::Press:
            expected = sizeof(Press);
            break;
        case Type::Command:
            expected = sizeof(Command);
            break;
        case Type::Answer:
            expected = sizeof(Answer);
            break;
        case Type::Sign:
            expected = sizeof(Sign);
            break;
        case Type::Keymap:
            expected = sizeof(Keymap);
            break;
        case Type::Key:
            expected = sizeof(Key);
            break;
        case Type::Surface:
            expected = sizeof(Surface);
            break;
        default:
            return Type{0};
    }
    // Every type has a fixed length, so a message one byte longer or shorter than its struct is
    // refused.
    return bytes == expected ? static_cast<Type>(header.type) : Type{0};
}

void copyText(char *out, size_t size, const char *text) {
    if (!size) return;
    // The length is capped at size - 1: with size 8, "programname" becomes "program" plus the
    // terminator. A null text gives an empty string.
    size_t length = text ? strnlen(text, size - 1) : 0;
    memcpy(out, text, length);
    out[length] = '\0';
}

void programName(char *out, size_t size) {
    char name[config::kProgramNameSize];
    config::readProgramName(name, sizeof name);
    copyText(out, size, *name ? name : "program");
}

bool terminated(const char *text, size_t size) {
    // A field counts as a usable C string only when a NUL lies within its `size` bytes.
    return memchr(text, '\0', size) != nullptr;
}

}  // namespace wire
