// The picture of a download that info draws, one character a cell.
#pragma once

#include "map.h"

#include <string>

namespace karvel_cli {

// A picture of the download, one character a cell: "#" received, ":"
// partly, "." missing; coloured for a terminal.
std::string picture(const dl::DownloadMap &map, int width, bool colour);

// The legend of the picture.
extern const char *const picture_legend;

} // namespace karvel_cli
