// Spoken audio fixtures and a stand-in whisper-cli. espeak-ng speaks the words into a WAV file
// and the real ffmpeg encodes it (both installed by scripts/setup); the stand-in program answers
// only for the 16 kHz mono WAV that the local transcription path hands it after conversion.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

// Answers "hello world" (with blanks around it) for a 16 kHz mono RIFF file given as
// `-m MODEL -f FILE -nt`, notes the file it was given in `last_input` beside itself, and fails
// with a message on its error output for anything else.
inline constexpr std::string_view kStandInWhisperCli = R"(#!/bin/sh
input="$4"
echo "$input" > "$(dirname "$0")/last_input"
if [ "$1" != "-m" ] || [ "$3" != "-f" ] || [ "$5" != "-nt" ]; then echo "bad args" >&2; exit 2; fi
header=$(head -c 4 "$input")
if [ "$header" != "RIFF" ]; then echo "not a wav file: $input" >&2; exit 1; fi
rate=$(od -An -t u4 -j 24 -N 4 "$input" | tr -d ' ')
channels=$(od -An -t u2 -j 22 -N 2 "$input" | tr -d ' ')
if [ "$rate" != "16000" ] || [ "$channels" != "1" ]; then echo "rate $rate ch $channels" >&2; exit 1; fi
echo "  hello world  "
)";

// Writes an executable script.
inline void write_program(const std::filesystem::path& path, std::string_view script) {
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

inline void run_fixture_tool(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("fixture command failed (scripts/setup installs espeak-ng and "
                             "ffmpeg): " + command);
  }
}

// `words` spoken by espeak-ng and encoded by ffmpeg as WebM/Opus into `dir`; its path.
inline std::filesystem::path spoken_webm(const std::filesystem::path& dir,
                                         std::string_view words = "hello world") {
  const auto wav = dir / "spoken.wav";
  const auto webm = dir / "spoken.webm";
  run_fixture_tool("espeak-ng -w '" + wav.string() + "' '" + std::string(words) + "'");
  run_fixture_tool("ffmpeg -hide_banner -loglevel error -y -i '" + wav.string() +
                   "' -c:a libopus '" + webm.string() + "'");
  return webm;
}

}  // namespace velmiros::test_support
