// What a download's name says of it: the media type a player is told, and
// the container the fill of auto mode prepares for, from one table of file
// extensions (compared in any case). What it does not do: look at bytes.
#pragma once

#include <string>

namespace dl {

enum class Container { mpeg_ts, m2ts, mpeg_ps, mp4, matroska, avi, flv, mp3, adts, unknown };

// The media type of a file by its name; application/octet-stream when the
// table has no row for it.
std::string media_type(const std::string &name);

// The container a file's name says it is; unknown when the table says none.
Container container_by_name(const std::string &name);

} // namespace dl
