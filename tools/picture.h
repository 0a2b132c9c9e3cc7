// What info draws on a terminal: the picture of a download, one character
// a cell, and the measures of text in a terminal's cells that its table of
// a folder is laid out by, as are the listings of serve and play. Text
// given here is already printable (see text.h): valid UTF-8 with no control
// characters.
#pragma once

#include "map.h"

#include <string>

namespace karvel_cli {

// A picture of the download, one character a cell: "#" received, ":"
// partly, "." missing; coloured for a terminal.
std::string picture(const dl::DownloadMap &map, int width, bool colour);

// The legend of the picture.
extern const char *const picture_legend;

// The cells text takes on a terminal: two for East Asian wide and
// full-width characters, none for combining marks, one for the rest.
int cells(const std::string &text);

// Text cut to at most width cells by taking out its middle, where "…"
// stands instead (a name's beginning and its extension both stay).
std::string cut_middle(const std::string &text, int width);

// Text padded with spaces to width cells, on the right or on the left.
std::string pad_right(const std::string &text, int width);
std::string pad_left(const std::string &text, int width);

} // namespace karvel_cli
