// Writes the simulator's transcript file.
#include "Transcript.h"

#include <cerrno>
#include <cstring>

namespace simulator {

// Start is taken here, so every time written counts from construction of the Transcript, not from
// Open.
Transcript::Transcript() : Start(Clock::now()) {}

Transcript::~Transcript() {
    if (File != nullptr) std::fclose(File);
}

bool Transcript::Open(const std::string& path, std::string& error) {
    File = std::fopen(path.c_str(), "w");
    if (File == nullptr) {
        // The message names the path and the C library's reason for the failed open.
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Transcript::Record(Clock::time_point when, std::string_view direction, std::string_view bytes,
                        std::string_view note) {
    if (File == nullptr) return;
    const double seconds = std::chrono::duration<double>(when - Start).count();
    const std::string escaped = EscapeBytes(bytes);
    // The views are printed with %.*s because a string_view need not end in a null; a space goes
    // before the note only when there is one, so a record 1.5 s in prints "1.500000 RX ...".
    std::fprintf(File, "%.6f %.*s \"%s\"%s%.*s\n", seconds, static_cast<int>(direction.size()), direction.data(),
                 escaped.c_str(), note.empty() ? "" : " ", static_cast<int>(note.size()), note.data());
    std::fflush(File);
}

void Transcript::Note(std::string_view text) {
    if (File == nullptr) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    // A "--" in place of a direction sets free-text lines apart from RX and TX records.
    std::fprintf(File, "%.6f -- %.*s\n", seconds, static_cast<int>(text.size()), text.data());
    std::fflush(File);
}

} // namespace simulator
