// A chessboard to print at true size for vistrel-calibrate: a 300 dpi PNG or a PDF page, the
// board in black and white with a margin and a line naming its size.
#pragma once

#include <string>

namespace tools {

struct BoardOptions {
  int cols = 0;         // inner corners across (the board has cols + 1 squares across)
  int rows = 0;         // inner corners down
  double square = 0.0;  // side of one square, metres

  // Empty when usable; otherwise the first bad field, e.g. "square 0 m (must be above 0)".
  std::string validate() const;
};

// Writes the board to `path`, a PNG (.png) at 300 dpi with that resolution recorded in the file,
// or a one-page PDF (.pdf) whose page is the board with its margin; the extension chooses, in
// either case. False with the reason in *error (nothing is left at `path` then).
bool writeBoard(const BoardOptions& options, const std::string& path, std::string* error);

// The page of the board: its width and height in metres.
void boardPageSize(const BoardOptions& options, double* width, double* height);

// vistrel-calibrate --print-board COLSxROWS --square METRES FILE: argv from the tool's main;
// returns the exit status (0 written, 2 a usage or output error, said in one line).
int printBoardCommand(int argc, char** argv);

}  // namespace tools
